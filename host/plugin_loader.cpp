#include "plugin_loader.h"

#include <dlfcn.h>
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

const char* PluginLoader::defaultPath() {
    const char* overridePath = getenv("ZORV_PLUGIN");
    return overridePath && *overridePath ? overridePath : ZORV_PLUGIN_PATH;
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
