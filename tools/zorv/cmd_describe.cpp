// zorv describe: loads the plug-in like the engine and prints its description.
#include <cstdio>

#include "arguments.h"
#include "command.h"
#include "plugin_loader.h"
#include "sound_input.h"

namespace {

const char kHelp[] =
    "usage: zorv describe [LIBRARY]\n"
    "\n"
    "Loads the plug-in library as the engine does (dlopen, then its one entry\n"
    "point ZORVGetCodecDescriptionEx) and prints the codec description it\n"
    "returns: name, version, time unit, kind, codec-object size and which of the\n"
    "four callbacks it provides. LIBRARY is the path of the library to load; it\n"
    "defaults to $ZORV_PLUGIN, or else to the library the tool is linked with.\n"
    "\n"
    "options:\n"
    "  -v, --verbose  also print the path of the library loaded\n"
    "  -h, --help     print this help\n"
    "  --version      print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv describe\n"
    "  zorv describe build/lib/libzorvaiff.so\n";

// Takes at most one operand and, with the empty option table, adds no options of its own; the
// verbose flag comes from splitCommandLine.
int runDescribe(const std::vector<std::string>& args) {
    zorvtool::CommandLine line;
    const std::string problem = zorvtool::splitCommandLine(args, {}, &line);
    if (!problem.empty()) return zorvtool::usageError(problem);
    const std::vector<std::string>& operands = line.operands;
    if (operands.size() > 1) return zorvtool::usageError("too many arguments: one LIBRARY at most, " +
                                                         std::to_string(operands.size()) + " given");
    zorvhost::PluginLoader loader;
    // The pointer leads into line.operands when a LIBRARY was given, so line must not be changed
    // or go out of scope before the last use of path below.
    const char* path = operands.empty() ? zorvhost::PluginLoader::defaultPath() : operands[0].c_str();
    if (!zorvtool::loadPlugin(&loader, path)) return zorvtool::kExitFailure;
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    printf("name:        %s\n", d->name ? d->name : "(none)");
    // The version is packed into one number, with the major part in the bits from 16 up and 8 bits
    // each for the other two: 66051 is 0x010203 and prints as 1.2.3 (66051).
    printf("version:     %u.%u.%u (%u)\n", d->version >> 16, (d->version >> 8) & 0xFF, d->version & 0xFF, d->version);
    printf("time unit:   %u (sample frames)\n", d->timeUnits);
    printf("kind:        %d\n", d->kind);
    printf("object size: %u bytes\n", d->objectSize);
    // A callback counts as provided when its pointer is not null; none of them is called here.
    printf("callbacks:   open %s, close %s, read %s, set position %s\n", d->open ? "yes" : "no",
           d->close ? "yes" : "no", d->read ? "yes" : "no", d->setPosition ? "yes" : "no");
    // Shows the path that was asked for, which is the default one when no operand was given.
    if (line.verbose) printf("library:     %s\n", zorvtool::terminalSafe(path).c_str());
    return zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(describe, "describe", 1, "load the plug-in and print its codec description", kHelp, runDescribe);
