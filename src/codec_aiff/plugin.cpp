// The exported entry point, the static codec description and the four
// callbacks that route the engine's calls to the codec object.
#include "codec_aiff/codec.h"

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

// Clears the whole record, node header included; the host treats the
// description as plain data once it has it.
void clearDescription(ZORV_CODEC_DESCRIPTION_EX* description) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(description);
    for (unsigned int i = 0; i < sizeof(ZORV_CODEC_DESCRIPTION_EX); i++) bytes[i] = 0;
}
}  // namespace

ZORV_CODEC_DESCRIPTION_EX* CodecAIFF::getDescriptionEx() {
    ZORV_CODEC_DESCRIPTION_EX* description = &aiffcodec;
    clearDescription(description);
    description->name = kCodecName;
    description->version = kCodecVersion;
    description->timeUnits = kCodecTimeUnitPcm;
    description->open = &CodecAIFF::openCallback;
    description->close = &CodecAIFF::closeCallback;
    description->read = &CodecAIFF::readCallback;
    description->setPosition = &CodecAIFF::setPositionCallback;
    description->kind = kCodecKind;
    description->objectSize = kCodecObjectSize;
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
