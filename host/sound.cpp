/*
 * Drives one codec object through the plug-in's description: open creates the object, and read,
 * setPosition and close hand its state to the matching callbacks. A non-null codec_ marks an open
 * sound and implies that the description was found, so the later calls test codec_ alone. Both
 * close and a failed open callback end in release, which needs codec_ to be set.
 */
#include "sound.h"

#include "memory/memory.h"

namespace zorvhost {

namespace {
const char kSourceTag[] = "host/sound";
}  // namespace

Sound::Sound(const PluginLoader* loader) : sharedLoader_(loader) {}

// The body runs before ownLoader_ is destroyed and unloads the plug-in, so the close callback can
// still be called. A shared loader must outlive the sound.
Sound::~Sound() { close(); }

const ZORV::ZORV_CODEC_DESCRIPTION_EX* Sound::description() {
    if (sharedLoader_) return sharedLoader_->description();
    if (!ownLoaded_) {
        if (ownLoader_.load() != ZORV_OK) return nullptr;
        ownLoaded_ = true;
    }
    return ownLoader_.description();
}


ZORV::ZORV_CODEC_STATE* Sound::state() const { return codec_ ? &codec_->state : nullptr; }

const ZORV::ZORV_CODEC_WAVEFORMAT* Sound::waveFormat() const { return codec_ ? codec_->state.waveFormat : nullptr; }

int Sound::open(ZORV::File* file, ZORV::Global* global) {
    close();
    if (!file || !global) return ZORV_ERR_INVALID_PARAM;
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = description();
    if (!d) return ZORV_ERR_FILE_NOTFOUND;
    const PluginLoader& loader = sharedLoader_ ? *sharedLoader_ : ownLoader_;
    codec_ = loader.createCodec(global, file);
    if (!codec_) return ZORV_ERR_MEMORY;
    global_ = global;
    hasFailedCoding_ = false;
    int result = d->open(&codec_->state, 0, nullptr);
    if (result != ZORV_OK) {
        // Asked before release, because the coding is read through the codec object that release
        // frees.
        hasFailedCoding_ = ZORV_Codec_GetCoding(&codec_->state, &failedCoding_) == ZORV_OK;
        release();
    }
    return result;
}

int Sound::read(void* buffer, unsigned int bytes, unsigned int* bytesRead) {
    if (!codec_) return ZORV_ERR_INVALID_PARAM;
    return description()->read(&codec_->state, buffer, bytes, bytesRead);
}

int Sound::setPosition(unsigned int frame) {
    if (!codec_) return ZORV_ERR_INVALID_PARAM;
    return description()->setPosition(&codec_->state, 0, frame, ZORV::kCodecTimeUnitPcm);
}

int Sound::close() {
    if (!codec_) return ZORV_OK;
    // Held across release, so that a failing close callback still frees the object and its result
    // reaches the caller.
    int result = description()->close(&codec_->state);
    release();
    return result;
}

// The wave-format record is the host's to release, through the pool open
// took it from; it stays allocated even when open failed after making it.
void Sound::release() {
    if (codec_->waveFormatMemory && global_ && global_->memPool) {
        global_->memPool->free(codec_->waveFormatMemory, kSourceTag, __LINE__, 0);
    }
    PluginLoader::destroyCodec(codec_);
    codec_ = nullptr;
    global_ = nullptr;
}

}  // namespace zorvhost
