// zorv: plays the codec's part on the command line, on the stand-in host and
// only what the library exports.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "arguments.h"
#include "command.h"
#include "plugin_loader.h"
#include "result_text.h"
#include "sound_input.h"

namespace {

// The command that runs, for the "zorv: CMD: " prefix of its messages.
const char* gRunning = nullptr;
// Null until dispatch has found a command. It points into the vector that commands() returns, so
// no command may be added once it is set.
const zorvtool::Command* gCommand = nullptr;
// Kept ready-made so that a message can be prefixed without building a string; snprintf cuts a
// prefix that does not fit.
char gPrefix[64] = "zorv: ";
// Null when the command runs quietly, so users of statusStream() have to test it before they
// print.
FILE* gStatus = stdout;

// Null goes back to the plain "zorv: " prefix. The name is kept as a pointer, not copied, so it
// must live as long as it is in use.
void setRunning(const char* name) {
    gRunning = name;
    snprintf(gPrefix, sizeof(gPrefix), name ? "zorv: %s: " : "zorv: ", name);
}

const char kOverviewHead[] =
    "zorv - the AIFF codec plug-in on the command line\n"
    "\n"
    "zorv plays the sound engine's part on the stand-in host: it loads the codec\n"
    "plug-in as the engine does and opens, decodes, streams and rips through it.\n"
    "\n"
    "usage: zorv COMMAND [ARGUMENTS]\n"
    "       zorv COMMAND --help\n"
    "       zorv help [COMMAND]\n"
    "       zorv --help | --version\n"
    "\n"
    "commands:\n";

const char kOverviewTail[] =
    "\n"
    "options:\n"
    "  -h, --help     print this overview; after a command, its help\n"
    "  --version      print the tool's version and the loaded codec's name and\n"
    "                 version (after a command too)\n"
    "  -v, --verbose  after a command: say more about what it did\n"
    "\n"
    "Short options may be bundled (-qv), a long option may be shortened to any\n"
    "unique prefix (--qu for --quiet), and an option's value may follow as the\n"
    "next argument or after '=' (--start=100, -o out.wav, -oout.wav).\n"
    "\n"
    "environment:\n"
    "  ZORV_PLUGIN    path of the plug-in library to load instead of the default\n"
    "                 (the libzorvaiff.so the tool is linked with); describe,\n"
    "                 info, decode and --version load it\n"
    "\n"
    "exit codes:\n"
    "  0    success\n"
    "  1    the operation failed: a library result code or an input/output\n"
    "       error, named on standard error\n"
    "  2    usage error: unknown command or option, a missing, extra or bad\n"
    "       argument\n"
    "  130  stopped by SIGINT (128 + the signal: 143 for SIGTERM, 129 for\n"
    "       SIGHUP); what was written so far is a valid file\n"
    "\n"
    "Run 'zorv COMMAND --help' for a command's options and examples.\n";

// Sorts a copy: sorting the list itself would move other commands under the pointers that
// findCommand has given out. Commands of equal rank come in no fixed order.
std::vector<zorvtool::Command> commandsInOrder() {
    std::vector<zorvtool::Command> sorted = zorvtool::commands();
    std::sort(sorted.begin(), sorted.end(),
              [](const zorvtool::Command& a, const zorvtool::Command& b) { return a.rank < b.rank; });
    return sorted;
}

void printOverview(FILE* out) {
    fputs(kOverviewHead, out);
    for (const zorvtool::Command& command : commandsInOrder()) fprintf(out, "  %-9s %s\n", command.name, command.summary);
    fputs(kOverviewTail, out);
}

int printVersion() {
    printf("zorv %s\n", ZORV_TOOL_VERSION);
    // The tool's own version is sent out before the plug-in is loaded, so it is shown ahead of the
    // loading's error message, and even when loading fails.
    fflush(stdout);
    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    // The version is packed with the minor number in bits 8 to 15 and the patch number in the low
    // byte: 0x00010203 prints as "1.2.3 (66051)".
    printf("codec: %s %u.%u.%u (%u)\n", d->name ? d->name : "(no name)", d->version >> 16, (d->version >> 8) & 0xFF,
           d->version & 0xFF, d->version);
    printf("plug-in: %s\n", zorvhost::PluginLoader::defaultPath());
    return zorvtool::kExitSuccess;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The pointer is into the registered list itself, not a copy, and is null when no name matches
// exactly.
const zorvtool::Command* findCommand(const std::string& name) {
    for (const zorvtool::Command& command : zorvtool::commands())
        if (name == command.name) return &command;
    return nullptr;
}

// For mistakes made before a command is chosen: the hint leads to the overview, while usageError
// leads to the running command's help.
int topLevelUsageError(const std::string& reason) {
    fprintf(stderr, "zorv: %s\nsee 'zorv --help'\n", reason.c_str());
    return zorvtool::kExitUsage;
}

int dispatch(int argc, char** argv) {
    // A bare "zorv" is a usage error, so the overview goes to standard error; when asked for with
    // --help it goes to standard output and counts as success.
    if (argc < 2) {
        printOverview(stderr);
        return zorvtool::kExitUsage;
    }
    const std::string first = argv[1];
    if (isHelp(first)) {
        if (argc > 2) return topLevelUsageError("unexpected argument " + zorvtool::quoted(argv[2]) + " after " + first);
        printOverview(stdout);
        return zorvtool::kExitSuccess;
    }
    if (first == "--version") {
        if (argc > 2) return topLevelUsageError("unexpected argument " + zorvtool::quoted(argv[2]) + " after --version");
        return printVersion();
    }
    // A lone "-" is not taken for an option; it goes on to the command lookup.
    if (first.size() > 1 && first[0] == '-') return topLevelUsageError("unknown option " + zorvtool::quoted(first));
    const zorvtool::Command* command = findCommand(first);
    if (!command) return topLevelUsageError("unknown command " + zorvtool::quoted(first));
    // From here on messages carry the command's name, and showHelpAndExit prints this command's
    // help instead of the overview.
    setRunning(command->name);
    gCommand = command;
    std::vector<std::string> args(argv + 2, argv + argc);
    // A "-h" after "--" is an operand, not a request for help.
    const auto optionsEnd = std::find(args.begin(), args.end(), std::string("--"));
    // Done before the command sees its arguments, so help wins over mistakes on the same line:
    // "decode --bad --help" prints the help of decode. Without a "--" the search covers all the
    // arguments.
    if (std::any_of(args.begin(), optionsEnd, isHelp)) {
        fputs(command->help, stdout);
        return zorvtool::kExitSuccess;
    }
    return command->run(args);
}

const char kHelpHelp[] =
    "usage: zorv help [COMMAND]\n"
    "\n"
    "Prints the help of COMMAND, the same as 'zorv COMMAND --help', or with no\n"
    "COMMAND the overview, the same as 'zorv --help'.\n"
    "\n"
    "options:\n"
    "  -h, --help  print this help\n"
    "\n"
    "examples:\n"
    "  zorv help decode\n";

// By the time this runs dispatch has made "help" the running command, so the usage errors below
// point to 'zorv help --help'.
int runHelp(const std::vector<std::string>& args) {
    if (args.empty()) {
        printOverview(stdout);
        return zorvtool::kExitSuccess;
    }
    if (args.size() > 1) return zorvtool::usageError("too many arguments: one COMMAND at most");
    const zorvtool::Command* command = findCommand(args[0]);
    if (!command) return zorvtool::usageError("unknown command " + zorvtool::quoted(args[0]));
    fputs(command->help, stdout);
    return zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(help, "help", 6, "print the help of a command", kHelpHelp, runHelp);

namespace zorvtool {

// Does not come back to the caller, so the check at the end of main is never reached and the flush
// here stands in for it. exit() does not unwind the stack: destructors of the callers' local
// objects do not run.
void showHelpAndExit() {
    if (gCommand) {
        fputs(gCommand->help, stdout);
    } else {
        printOverview(stdout);
    }
    exit(fflush(stdout) == 0 ? kExitSuccess : kExitFailure);
}

void showVersionAndExit() {
    const int code = printVersion();
    // A failed flush overrides the code of printVersion; otherwise a plug-in that did not load
    // still gives a failure code.
    exit(fflush(stdout) == 0 ? code : kExitFailure);
}

// The list is built on the first call, so it can be used from static initialisers of other source
// files, whatever order those run in.
std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

const char* resultMeaning(int code) { return zorvhost::resultText(code); }

std::string messagePrefix() { return gPrefix; }
// Gives the buffer itself and allocates nothing; its text changes with the next setRunning.
const char* messagePrefixNow() { return gPrefix; }

void printNote(const std::string& text) { fprintf(stderr, "%snote: %s\n", gPrefix, text.c_str()); }

// `quiet` wins over the other choice. When the sound itself goes to standard output, status lines
// move to standard error, as they would otherwise end up among the audio data.
void setStatusStream(bool soundOnStandardOutput, bool quiet) {
    gStatus = quiet ? nullptr : soundOnStandardOutput ? stderr : stdout;
}

FILE* statusStream() { return gStatus; }

// `after` is an optional detail set off by a semicolon, as in "zorv: decode: cannot open 'a':
// error N (meaning); HTTP 404 Not Found".
void printError(const std::string& what, int code, const std::string& after) {
    fprintf(stderr, "%s%s: error %d (%s)%s%s\n", gPrefix, what.c_str(), code, resultMeaning(code),
            after.empty() ? "" : "; ", after.c_str());
}

std::string systemReason(int errorNumber) {
    if (errorNumber == EISDIR) return "is a directory";
    if (errorNumber == EACCES || errorNumber == EPERM) return "permission denied";
    // Copied at once, since a later strerror call may overwrite its buffer. Below, a capital is
    // lowered only when a small letter follows, so that a text starting with an abbreviation keeps
    // it.
    std::string text = strerror(errorNumber);
    // "No space left on device" reads as part of the sentence before it.
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void printSystemError(const std::string& what, int errorNumber) {
    fprintf(stderr, "%s%s: %s\n", gPrefix, what.c_str(), systemReason(errorNumber).c_str());
}

// Returns the exit code so that a command can report and leave in one statement.
int usageError(const std::string& reason) {
    fprintf(stderr, "%s%s\nsee 'zorv %s --help'\n", gPrefix, reason.c_str(), gRunning ? gRunning : "");
    return kExitUsage;
}

}  // namespace zorvtool

int main(int argc, char** argv) {
    int code = dispatch(argc, argv);
    // Output that never reached its file is a failure too (a full disk, a
    // closed pipe), even when everything else went well.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // Saved first, because the calls that follow may change errno.
        const int why = errno;
        setRunning(nullptr);
        zorvtool::printSystemError("cannot write the standard output", why);
        // Only success is turned into failure: a code the command chose itself, such as 2 for a
        // usage error, is kept.
        if (code == zorvtool::kExitSuccess) code = zorvtool::kExitFailure;
    }
    return code;
}
