// Loads the codec plug-in the way the engine does: dlopen, dlsym of the one
// entry point, one call, and codec objects of the size the description gives.
#pragma once

#include <string>

#include "codec_aiff/codec.h"

namespace zorvhost {

class PluginLoader {
public:
    PluginLoader() = default;
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Path of the plug-in: $ZORV_PLUGIN when set, otherwise the library this
    // program is linked with.
    static const char* defaultPath();

    // 0 on success; 22 when the library or its entry point cannot be found.
    int load(const char* path = defaultPath());
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* description() const { return description_; }
    const std::string& error() const { return error_; }

    // A zero-filled codec object of the described size, released with destroyCodec.
    ZORV::CodecAIFF* createCodec(ZORV::Global* global, ZORV::File* file) const;
    static void destroyCodec(ZORV::CodecAIFF* codec);

private:
    void* handle_ = nullptr;
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* description_ = nullptr;
    std::string error_;
};

}  // namespace zorvhost
