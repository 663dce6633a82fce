// zorv: plays the codec's part on the command line, on the stand-in host and
// only what the library exports.
#include <cstdio>
#include <cstring>

#include "command.h"
#include "result_text.h"


namespace zorvtool {

std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

const char* resultMeaning(int code) { return zorvhost::resultText(code); }

void printError(const std::string& what, int code) {
    fprintf(stderr, "zorv: %s: error %d (%s)\n", what.c_str(), code, resultMeaning(code));
}

}  // namespace zorvtool

static void printUsage(FILE* out) {
    fprintf(out, "usage: zorv COMMAND [ARGS]\n\ncommands:\n");
    for (const zorvtool::Command& command : zorvtool::commands()) fprintf(out, "  zorv %s\n", command.usage);
}

int main(int argc, char** argv) {
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        printUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const zorvtool::Command& command : zorvtool::commands()) {
        if (strcmp(command.name, argv[1]) != 0) continue;
        if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
            printf("usage: zorv %s\n", command.usage);
            return 0;
        }
        return command.run(args);
    }
    fprintf(stderr, "zorv: unknown command '%s'\n", argv[1]);
    printUsage(stderr);
    return 2;
}
