// The exported entry point, the static codec description and the four
// callbacks that route the engine's calls to the codec object.
#include "codec_aiff/codec.h"

#include <cstdint>

namespace ZORV {

Global* gGlobal = nullptr;

ZORV_CODEC_DESCRIPTION_EX aiffcodec;

ZORV_CODEC_DESCRIPTION_EX::ZORV_CODEC_DESCRIPTION_EX()
    : name(nullptr), version(0), reserved28(0), timeUnits(0), open(nullptr), close(nullptr),
      read(nullptr), getLength(nullptr), setPosition(nullptr), reserved56(nullptr),
      reserved60(nullptr), reserved64(nullptr), kind(0), objectSize(0), reserved76{0, 0, 0} {}

ZORV_CODEC_DESCRIPTION_EX::~ZORV_CODEC_DESCRIPTION_EX() {}

namespace {
const char kCodecName[] = "ZORV AIFF Codec";

const unsigned int kDescriptionWords = sizeof(ZORV_CODEC_DESCRIPTION_EX) / 4;
static_assert(sizeof(ZORV_CODEC_DESCRIPTION_EX) % 4 == 0, "the description is whole 32-bit words");

// Word `index` of the description as the host is handed it: the node header
// and every field not named here are zero.
uint32_t finalWord(const ZORV_CODEC_DESCRIPTION_EX* description, unsigned int index) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(description);
    const unsigned char* at = base + index * 4;
    auto is = [at](const void* field) { return at == static_cast<const unsigned char*>(field); };
    auto bits = [](const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); };
    if (is(&description->name)) return bits(kCodecName);
    if (is(&description->version)) return kCodecVersion;
    if (is(&description->timeUnits)) return kCodecTimeUnitPcm;
    if (is(&description->open)) return bits(reinterpret_cast<const void*>(&CodecAIFF::openCallback));
    if (is(&description->close)) return bits(reinterpret_cast<const void*>(&CodecAIFF::closeCallback));
    if (is(&description->read)) return bits(reinterpret_cast<const void*>(&CodecAIFF::readCallback));
    if (is(&description->setPosition)) return bits(reinterpret_cast<const void*>(&CodecAIFF::setPositionCallback));
    if (is(&description->kind)) return static_cast<uint32_t>(kCodecKind);
    if (is(&description->objectSize)) return kCodecObjectSize;
    return 0;
}
}  // namespace

// Every word is stored only when it differs from its final value, so a host
// thread reading the description while the entry point runs again never sees
// anything but the final contents (no word passes through zero on the way).
ZORV_CODEC_DESCRIPTION_EX* CodecAIFF::getDescriptionEx() {
    ZORV_CODEC_DESCRIPTION_EX* description = &aiffcodec;
    uint32_t* words = reinterpret_cast<uint32_t*>(description);
    for (unsigned int i = 0; i < kDescriptionWords; i++) {
        const uint32_t value = finalWord(description, i);
        if (__atomic_load_n(&words[i], __ATOMIC_RELAXED) != value) __atomic_store_n(&words[i], value, __ATOMIC_RELAXED);
    }
    return description;
}

// A null state gives a null object; the callbacks refuse it with 36 rather
// than calling through it.
CodecAIFF* CodecAIFF::fromState(ZORV_CODEC_STATE* state) {
    if (!state) return nullptr;
    return reinterpret_cast<CodecAIFF*>(reinterpret_cast<unsigned char*>(state) - kCodecStateOffset);
}

int CodecAIFF::openCallback(ZORV_CODEC_STATE* state, unsigned int mode, ZORV_CREATESOUNDEXINFO* exinfo) {
    CodecAIFF* codec = fromState(state);
    return codec ? codec->openInternal(mode, exinfo) : ZORV_ERR_INVALID_PARAM;
}

int CodecAIFF::closeCallback(ZORV_CODEC_STATE* state) {
    CodecAIFF* codec = fromState(state);
    return codec ? codec->closeInternal() : ZORV_ERR_INVALID_PARAM;
}

int CodecAIFF::readCallback(ZORV_CODEC_STATE* state, void* buffer, unsigned int sizeBytes, unsigned int* bytesRead) {
    CodecAIFF* codec = fromState(state);
    return codec ? codec->readInternal(buffer, sizeBytes, bytesRead) : ZORV_ERR_INVALID_PARAM;
}

int CodecAIFF::setPositionCallback(ZORV_CODEC_STATE* state, int subsound, unsigned int position, unsigned int postype) {
    CodecAIFF* codec = fromState(state);
    return codec ? codec->setPositionInternal(subsound, position, postype) : ZORV_ERR_INVALID_PARAM;
}

}  // namespace ZORV

extern "C" ZORV_EXPORT ZORV::ZORV_CODEC_DESCRIPTION_EX* ZORVGetCodecDescriptionEx() {
    return ZORV::CodecAIFF::getDescriptionEx();
}
