// Opens arbitrary bytes through the codec's callbacks, once on a seekable
// in-memory file and once on one that cannot seek and learns its length only
// at the end; reads to the end and seeks about, for integer PCM and for the
// codings decoded to it. Every input must end in a
// result code: no crash, no hang, no read outside the data, nothing leaked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host_global.h"
#include "memory_file.h"
#include "plugin_loader.h"
#include "sound.h"

namespace {

const unsigned int kReadSizes[] = {1, 2, 3, 5, 12, 100, 2048, 4099, 65536};

zorvhost::HostGlobal& host() {
    static zorvhost::HostGlobal* global = new zorvhost::HostGlobal();
    return *global;
}

const zorvhost::PluginLoader& plugin() {
    static zorvhost::PluginLoader* loader = [] {
        zorvhost::PluginLoader* l = new zorvhost::PluginLoader();
        if (l->load() != ZORV_OK) abort();
        return l;
    }();
    return *loader;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool isResult(int code) { return code >= 0 && code <= 67; }

// How much larger decoded data can be than its stored bytes: IMA4 turns 34
// bytes into 128, G.711 one byte into two; PCM is handed over as stored.
uint64_t largestGrowth(const ZORV::ZORV_CODEC_WAVEFORMAT* format) { return format->compressionType[0] ? 4 : 1; }

// Reads until the codec reports the end; the bytes delivered never exceed
// what a read asked for, what open promised, or what the input can decode to;
// every format comes in whole frames, and a request below one frame is refused.
void readToEnd(zorvhost::Sound& sound, std::vector<unsigned char>& buffer, unsigned int readSize, size_t inputSize,
               int maxCalls = 1 << 20) {
    const ZORV::ZORV_CODEC_WAVEFORMAT* format = sound.waveFormat();
    const unsigned int frameBytes = static_cast<unsigned int>(format->blockAlign);
    uint64_t total = 0;
    for (int calls = 0; calls < maxCalls; calls++) {
        unsigned int got = 0xFFFFFFFFu;
        int result = sound.read(buffer.data(), readSize, &got);
        check(isResult(result));
        if (readSize < frameBytes) check(result == ZORV_ERR_INVALID_PARAM && got == 0);
        if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) return;
        check(got <= readSize);
        check(got % frameBytes == 0);
        total += got;
        check(total <= format->lengthBytes);
        check(total <= inputSize * largestGrowth(format));
        if (result == ZORV_ERR_FILE_EOF || got == 0) return;
    }
    check(maxCalls < 1 << 20);   // a read loop that never ends
}

// What the codec tells about the sound: every text lies within the limits,
// ends in a NUL, and the list ends where its count says.
void describe(zorvhost::Sound& sound, size_t inputSize) {
    ZORV::ZORV_CODEC_CODING coding;
    check(ZORV_Codec_GetCoding(sound.state(), &coding) == ZORV_OK);
    check(coding.compressionName[sizeof(coding.compressionName) - 1] == 0);
    check(coding.description[sizeof(coding.description) - 1] == 0);
    unsigned int count = 0;
    check(ZORV_Codec_GetTextCount(sound.state(), &count) == ZORV_OK);
    check(count <= 256);
    uint64_t total = 0;
    for (unsigned int i = 0; i < count; i++) {
        ZORV::ZORV_CODEC_TEXT text;
        check(ZORV_Codec_GetText(sound.state(), i, &text) == ZORV_OK);
        check(text.length <= 16384 && text.length <= inputSize && text.text[text.length] == 0);
        total += text.length;
    }
    check(total <= 65536);
    ZORV::ZORV_CODEC_TEXT past;
    check(ZORV_Codec_GetText(sound.state(), count, &past) == ZORV_ERR_TAGNOTFOUND);
}

void exercise(const uint8_t* data, size_t size, bool seekable, unsigned int readSize) {
    zorvhost::MemoryFile file(data, static_cast<unsigned int>(size), seekable, seekable);
    if (!seekable) file.setMaxChunk(readSize % 7 + 1 == 1 ? 0 : 333);
    const int poolBefore = host().pool().bytesInUse;
    if (file.open("fuzz", 0, false, nullptr) != ZORV_OK) return;
    {
        zorvhost::Sound sound(&plugin());
        int result = sound.open(&file, host().record());
        check(isResult(result));
        if (result == ZORV_OK) {
            const ZORV::ZORV_CODEC_WAVEFORMAT* format = sound.waveFormat();
            check(format->format >= 1 && format->format <= 4);
            check(format->channels > 0);
            check(format->blockAlign == format->format * format->channels);
            std::vector<unsigned char> buffer(readSize);
            readToEnd(sound, buffer, readSize, size);
            describe(sound, size);
            // After each seek a few reads show where it landed; the whole
            // data was read once already.
            // Frames off the IMA4 packet edges land inside a packet.
            const unsigned int frames = format->lengthPCM;
            for (unsigned int frame : {0u, frames / 2, frames / 2 + 1, frames - 1, frames, frames + 1, 65u, 0x7FFFFFFFu,
                                       0xFFFFFFFFu}) {
                result = sound.setPosition(frame);
                check(isResult(result));
                if (result == ZORV_OK) readToEnd(sound, buffer, readSize, size, 4);
            }
        }
        check(sound.close() == ZORV_OK);
    }
    file.close();
    check(host().pool().bytesInUse == poolBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host().bind();
    // The read size comes from the input's length, so that the data itself
    // stays a plain file for the corpus.
    unsigned int readSize = kReadSizes[size % (sizeof(kReadSizes) / sizeof(kReadSizes[0]))];
    // Tiny reads only on small inputs, so that one input stays quick.
    while (size / readSize > 256) readSize *= 4;
    exercise(data, size, true, readSize);
    exercise(data, size, false, readSize);
    return 0;
}
