// Fuzzes the reading of a response body: framing (a known length, chunked
// transfer coding, up to the close), interleaved metadata blocks, and every
// way the bytes can be split into receives and reads. The first bytes of the
// input choose the body's settings, the receive size and the sizes the
// caller asks for; the rest is the body, handed to the protocol code through
// an in-memory input. Whatever the receive and read sizes, the same sound
// and the same end must come out.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/zorv_base.h"
#include "net/body.h"

namespace {

struct Settings {
    bool chunked;
    unsigned int metaInterval;
    unsigned int length;
    unsigned int piece;
    uint8_t requests[8];  // request sizes
};

const unsigned kHeaderBytes = 15;

Settings settingsFrom(const uint8_t* data) {
    Settings s;
    s.chunked = data[0] & 1;
    s.metaInterval = (data[1] | data[2] << 8) & 0x3FFF;
    unsigned length = data[3] | data[4] << 8 | data[5] << 16;
    s.length = (data[0] & 0x80) ? length : ZORV::net::kUnknownBodyLength;
    s.piece = data[6];
    memcpy(s.requests, data + 7, sizeof(s.requests));
    return s;
}

struct Blocks : ZORV::net::MetadataSink {
    std::string all;
    void block(char* text, unsigned int length) override {
        if (length > 4080 || length % 16 != 0 || text[length] != '\0') __builtin_trap();
        all.append(text, length);
        all += '|';
    }
};

struct Outcome {
    std::string sound;
    std::string blocks;
    int result = 0;
};

Outcome readAll(const std::string& body, const Settings& settings, unsigned int piece, const uint8_t* requests) {
    ZORV::net::MemoryInput input(body.data(), static_cast<unsigned int>(body.size()), piece);
    std::vector<char> meta(ZORV::net::kMetadataBlockSize);
    ZORV::net::BodyState state = {};
    state.length = settings.length;
    state.chunked = settings.chunked;
    state.metaInterval = settings.metaInterval;
    state.metaCountdown = settings.metaInterval;
    state.metaBuffer = meta.data();
    Blocks blocks;
    Outcome out;
    char buffer[4096 + 16];
    for (int pass = 0; pass < 100000; pass++) {
        const unsigned int asked = requests ? requests[pass % 8] * 17u + 1 : 4096;
        const unsigned int size = asked > 4096 ? 4096 : asked;
        memset(buffer + size, 0x5A, 16);
        unsigned int got = 0;
        const unsigned int before = state.position;
        out.result = ZORV::net::readSound(input, state, buffer, size, &got, &blocks);
        if (got > size) __builtin_trap();
        for (int i = 0; i < 16; i++) {
            if (static_cast<uint8_t>(buffer[size + i]) != 0x5A) __builtin_trap();
        }
        if (state.position != before + got) __builtin_trap();
        if (state.metaInterval && state.metaCountdown > state.metaInterval) __builtin_trap();
        if (out.result != ZORV_OK && got != 0) __builtin_trap();
        out.sound.append(buffer, got);
        if (out.result != ZORV_OK || got == 0) break;
    }
    if (settings.length != ZORV::net::kUnknownBodyLength && out.sound.size() > settings.length) __builtin_trap();
    // An ended or failed body stays so.
    unsigned int got = 0;
    int again = ZORV::net::readSound(input, state, buffer, 16, &got, &blocks);
    if (got != 0 || (out.result != ZORV_OK && again == ZORV_OK)) __builtin_trap();
    out.blocks = blocks.all;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderBytes || size > (1 << 17)) return 0;
    const Settings settings = settingsFrom(data);
    const std::string body(reinterpret_cast<const char*>(data + kHeaderBytes), size - kHeaderBytes);
    Outcome whole = readAll(body, settings, 0, nullptr);
    Outcome split = readAll(body, settings, settings.piece, settings.requests);
    if (whole.sound != split.sound || whole.blocks != split.blocks || whole.result != split.result)
        __builtin_trap();
    return 0;
}
