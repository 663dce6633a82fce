// Sub-commands of the zorv tool register themselves, one file each, together
// with their help text: `zorv NAME --help` prints it and a usage error points
// to it, so the two cannot tell different stories.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zorvtool {

// The tool's exit codes, the same for every command.
enum ExitCode {
    kExitSuccess = 0,
    kExitFailure = 1,   // the operation failed: a library result code or an I/O error
    kExitUsage = 2,     // the command line cannot be used
};

typedef int (*CommandFunc)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    int rank;              // place in the overview
    const char* summary;   // one line in the overview
    const char* help;      // all of `zorv NAME --help`, its usage line(s) first
    CommandFunc run;
};

std::vector<Command>& commands();

struct CommandRegistrar {
    CommandRegistrar(const char* name, int rank, const char* summary, const char* help, CommandFunc run) {
        commands().push_back({name, rank, summary, help, run});
    }
};

// "zorv: CMD: ", CMD being the command that runs ("zorv: " before one
// runs); the second form is async-signal-safe.
std::string messagePrefix();
const char* messagePrefixNow();

// Prints "zorv: CMD: note: <text>" on standard error.
void printNote(const std::string& text);

// Where status lines (titles, summaries, --cpu figures) go: standard output,
// or standard error while standard output carries the sound; nowhere with
// --quiet. Null when they are not to be printed.
void setStatusStream(bool soundOnStandardOutput, bool quiet);
FILE* statusStream();

// Prints "zorv: CMD: <what>: error <code> (<meaning>)" on standard error,
// CMD being the command that runs.
// `after`, when given, follows on the same line after "; ".
void printError(const std::string& what, int code, const std::string& after = std::string());
const char* resultMeaning(int code);

// Prints "zorv: CMD: <what>: <the system's reason>".
void printSystemError(const std::string& what, int errorNumber);
// The system's text for errorNumber as the tool words it: "is a
// directory", "permission denied", "no space left on device".
std::string systemReason(int errorNumber);

// Prints "zorv: CMD: <reason>" and "see 'zorv CMD --help'" on standard error
// and returns kExitUsage.
int usageError(const std::string& reason);

}  // namespace zorvtool

#define ZORV_TOOL_COMMAND(ident, name, rank, summary, help, func) \
    static zorvtool::CommandRegistrar ident##_registrar(name, rank, summary, help, func)
