// Sub-commands of the zorv tool register themselves, one file each.
#pragma once

#include <string>
#include <vector>

namespace zorvtool {

typedef int (*CommandFunc)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    CommandFunc run;
};

std::vector<Command>& commands();

struct CommandRegistrar {
    CommandRegistrar(const char* name, const char* usage, CommandFunc run) { commands().push_back({name, usage, run}); }
};

// Prints "zorv: <what>: <code> (<meaning>)" on standard error.
void printError(const std::string& what, int code);
const char* resultMeaning(int code);

}  // namespace zorvtool

#define ZORV_TOOL_COMMAND(ident, name, usage, func) \
    static zorvtool::CommandRegistrar ident##_registrar(name, usage, func)
