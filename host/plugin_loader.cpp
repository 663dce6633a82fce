#include "plugin_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <cstdlib>
#include <cstring>

namespace zorvhost {

namespace {
typedef ZORV::ZORV_CODEC_DESCRIPTION_EX* (*EntryPoint)();
const char kEntryName[] = "ZORVGetCodecDescriptionEx";
}  // namespace

PluginLoader::~PluginLoader() {
    if (handle_) dlclose(handle_);
}

// The library is found the way the run-time linker finds the one a program
// is linked with (the build tree's run path, or ../lib beside an installed
// tool); the path it was found at is the plug-in's path.
const char* PluginLoader::defaultPath() {
    const char* overridePath = getenv("ZORV_PLUGIN");
    if (overridePath && *overridePath) return overridePath;
    static std::string loadedPath = [] {
        std::string path = ZORV_PLUGIN_SONAME;
        void* loaded = dlopen(ZORV_PLUGIN_SONAME, RTLD_NOW | RTLD_NOLOAD);
        if (!loaded) loaded = dlopen(ZORV_PLUGIN_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!loaded) return path;
        struct link_map* map = nullptr;
        if (dlinfo(loaded, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) path = map->l_name;
        dlclose(loaded);
        return path;
    }();
    return loadedPath.c_str();
}

int PluginLoader::load(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error_ = why ? why : "cannot load library";
        return ZORV_ERR_FILE_NOTFOUND;
    }
    EntryPoint entry = reinterpret_cast<EntryPoint>(dlsym(handle_, kEntryName));
    if (!entry) {
        error_ = std::string("no entry point ") + kEntryName;
        return ZORV_ERR_FILE_NOTFOUND;
    }
    description_ = entry();
    return ZORV_OK;
}

ZORV::CodecAIFF* PluginLoader::createCodec(ZORV::Global* global, ZORV::File* file) const {
    if (!description_) return nullptr;
    void* memory = calloc(1, description_->objectSize);
    if (!memory) return nullptr;
    ZORV::CodecAIFF* codec = static_cast<ZORV::CodecAIFF*>(memory);
    codec->global = global;
    codec->file = file;
    return codec;
}

void PluginLoader::destroyCodec(ZORV::CodecAIFF* codec) { free(codec); }

}  // namespace zorvhost
