// One sound as the engine plays it: a codec object of the described size over
// a file the caller opened, driven only through the description's callbacks.
#pragma once

#include "base/zorv_base.h"
#include "codec_aiff/codec.h"
#include "plugin_loader.h"

namespace zorvhost {

class Sound {
public:
    // With a loader the sound uses its description; without one it loads the
    // plug-in itself on the first open.
    explicit Sound(const PluginLoader* loader = nullptr);
    ~Sound();
    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;

    // Creates the codec object over `file` and calls open. On failure
    // everything open left behind is released again and the result returned;
    // what the codec learnt of the coding before it failed is kept first (see
    // failedOpenCoding).
    int open(ZORV::File* file, ZORV::Global* global);
    // After an open that failed once the codec had read a COMM chunk (a
    // refused coding: 24 with ZORV_CODEC_CODING::kRefused set), the coding as
    // ZORV_Codec_GetCoding gave it; null after any other open.
    const ZORV::ZORV_CODEC_CODING* failedOpenCoding() const { return hasFailedCoding_ ? &failedCoding_ : nullptr; }
    int read(void* buffer, unsigned int bytes, unsigned int* bytesRead);
    int setPosition(unsigned int frame);
    // Calls close and releases the wave-format record and the codec object;
    // the file stays the caller's. 0 when nothing was open.
    int close();

    bool isOpen() const { return codec_ != nullptr; }
    // The record open filled in; null unless a sound is open.
    const ZORV::ZORV_CODEC_WAVEFORMAT* waveFormat() const;
    ZORV::CodecAIFF* codec() const { return codec_; }
    ZORV::ZORV_CODEC_STATE* state() const;

private:
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* description();
    void release();

    const PluginLoader* sharedLoader_;
    PluginLoader ownLoader_;
    bool ownLoaded_ = false;
    ZORV::CodecAIFF* codec_ = nullptr;
    ZORV::Global* global_ = nullptr;
    ZORV::ZORV_CODEC_CODING failedCoding_{};
    bool hasFailedCoding_ = false;
};

}  // namespace zorvhost
