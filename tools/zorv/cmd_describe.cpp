// zorv describe: loads the plug-in like the engine and prints its description.
#include <cstdio>

#include "command.h"
#include "plugin_loader.h"

namespace {

int runDescribe(const std::vector<std::string>& args) {
    zorvhost::PluginLoader loader;
    const char* path = args.empty() ? zorvhost::PluginLoader::defaultPath() : args[0].c_str();
    int result = loader.load(path);
    if (result != ZORV_OK) {
        zorvtool::printError(loader.error(), result);
        return 1;
    }
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    printf("name:        %s\n", d->name);
    printf("version:     %u.%u.%u (%u)\n", d->version >> 16, (d->version >> 8) & 0xFF, d->version & 0xFF, d->version);
    printf("time unit:   %u (sample frames)\n", d->timeUnits);
    printf("kind:        %d\n", d->kind);
    printf("object size: %u bytes\n", d->objectSize);
    printf("callbacks:   open %s, close %s, read %s, set position %s\n", d->open ? "yes" : "no",
           d->close ? "yes" : "no", d->read ? "yes" : "no", d->setPosition ? "yes" : "no");
    return 0;
}

}  // namespace

ZORV_TOOL_COMMAND(describe, "describe", "describe [LIBRARY]   load the plug-in and print its codec description",
                  runDescribe);
