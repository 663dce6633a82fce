// The AIFF / AIFF-C codec operations: the chunk walk that fills the wave-format
// record, sample reads converted to the host's little-endian order in place,
// and seeking to a sample frame.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "codec_aiff/codec.h"
#include "codec_aiff/decode.h"
#include "codec_aiff/sound_state.h"
#include "file/file.h"
#include "memory/memory.h"
#include "string/zorv_string.h"

namespace ZORV {

// File::seek takes a signed offset, and in mode 0 a negative one that lies
// beyond the end is pulled back to the start. Offsets of 2 GiB and more are
// therefore handed over as unsigned bits only when they lie inside the file.
int seekFromStart(File* file, uint64_t offset) {
    unsigned int size = 0;
    int result = file->getSize(&size);
    if (result != ZORV_OK) return result;
    if (offset > size) return file->seek(0, 2);
    return file->seek(static_cast<int>(static_cast<unsigned int>(offset)), 0);
}

namespace {

const char kSourceTag[] = "src/codec_aiff";
const int kWaveFormatLine = 204;

const unsigned int kFormHeaderBytes = 12;
const unsigned int kChunkHeaderBytes = 8;
const unsigned int kAiffCommBytes = 18;          // channels, frames, bits, rate
const unsigned int kAifcCommCap = 279;           // the compression name is never needed in full
const unsigned int kAifcCompressionOffset = 18;
const unsigned int kAifcCommMinimum = kAifcCompressionOffset + 4;
const unsigned int kSsndFieldBytes = 8;          // offset and block size
const unsigned int kInstBytes = 20;
const int kMaxBitsPerSample = 32;

// ---- big-endian fields ----------------------------------------------------

unsigned int readBigEndian32(const unsigned char* bytes) {
    return (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
           (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
}

int readBigEndianSigned16(const unsigned char* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>((bytes[0] << 8) | bytes[1]));
}

bool hasId(const unsigned char* bytes, const char* id) {
    return ZORV_strncmp(reinterpret_cast<const char*>(bytes), id, 4) == 0;
}

// ---- file access ----------------------------------------------------------

int readExactly(File* file, unsigned char* buffer, unsigned int bytes) {
    return file->read(buffer, 1, bytes, nullptr);
}

// A file that cannot seek reaches only what its buffer holds, so anything
// further on (a long annotation before the sound, an SSND offset) is read
// through and dropped.
int readThrough(File* file, uint64_t bytes) {
    unsigned char discard[512];
    while (bytes > 0) {
        const unsigned int step = bytes < sizeof(discard) ? static_cast<unsigned int>(bytes) : sizeof(discard);
        int result = readExactly(file, discard, step);
        if (result != ZORV_OK) return result;
        bytes -= step;
    }
    return ZORV_OK;
}

// Moves to `offset` (from the file's start offset) the way the file allows:
// a seek where it can seek, reading forward where it cannot.
int moveTo(File* file, uint64_t offset) {
    if (file->seekable) return seekFromStart(file, offset);
    unsigned int position = 0;
    int result = file->tell(&position);
    if (result != ZORV_OK) return result;
    if (offset > position) return readThrough(file, offset - position);
    return seekFromStart(file, offset);
}

// ---- wave-format fields ---------------------------------------------------

bool compressionIsBigEndianPcm(const unsigned char* type) {
    return hasId(type, "NONE") || hasId(type, "twos") || hasId(type, "in24") || hasId(type, "in32");
}

bool compressionIsLittleEndianPcm(const unsigned char* type) {
    return hasId(type, "sowt") || hasId(type, "23ni") || hasId(type, "42n1");
}

// Samples of any depth up to 32 bits sit left-justified in whole bytes.
int containerBytes(int bitsPerSample) { return (bitsPerSample + 7) / 8; }

// A rate outside the 32-bit range has no integer form; it is refused rather
// than converted with undefined results.
bool rateToInteger(long double rate, int* frequency) {
    if (!(rate > -2147483649.0L && rate < 2147483648.0L)) return false;
    *frequency = static_cast<int>(rate);
    return true;
}

// All sounds of a host share one global record: written only when it changes,
// the pointer is never stored while other threads read it for allocations.
void publishGlobal(Global* global) {
    if (__atomic_load_n(&gGlobal, __ATOMIC_ACQUIRE) != global) __atomic_store_n(&gGlobal, global, __ATOMIC_RELEASE);
}

}  // namespace

// ---- 80-bit extended rate -------------------------------------------------

namespace {

// Values beyond the single-precision range round to infinity, as the
// hardware conversion would, without relying on an out-of-range cast.
long double roundToSingle(long double value) {
    if (value > static_cast<long double>(FLT_MAX)) return static_cast<long double>(HUGE_VALF);
    return static_cast<long double>(static_cast<float>(value));
}

}  // namespace

long double ConvertFromIeeeExtended(unsigned char* bytes) {
    if (!bytes) return 0.0L;
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    const unsigned int highMantissa = readBigEndian32(bytes + 2);
    const unsigned int lowMantissa = readBigEndian32(bytes + 6);
    long double magnitude = 0.0L;
    // All-ones exponents are infinity or NaN; neither is a usable rate.
    if (exponent != 0x7FFF && (exponent != 0 || highMantissa != 0 || lowMantissa != 0)) {
        const long double high = roundToSingle(ldexpl(static_cast<long double>(highMantissa), exponent - 16414));
        const long double low = roundToSingle(ldexpl(static_cast<long double>(lowMantissa), exponent - 16446));
        magnitude = high + low;
    }
    return (bytes[0] & 0x80) ? -magnitude : magnitude;
}

// ---- open -----------------------------------------------------------------

namespace {

// The texts of a sound as the walk meets them, in a pool block that grows
// (StoredText records, see sound_state.h); the final block takes a copy.
struct TextCollector {
    unsigned char* bytes = nullptr;
    unsigned int used = 0;
    unsigned int capacity = 0;
    unsigned int count = 0;

    ~TextCollector() { poolFree(bytes, kSourceTag, kWaveFormatLine); }

    static unsigned int recordBytes(unsigned int length) {
        return (static_cast<unsigned int>(sizeof(StoredText)) + length + 1 + 3) & ~3u;
    }

    // Keeps one text, cut to what the limits leave; 0, or 40.
    int add(const char* id, unsigned int timeStamp, int marker, const unsigned char* text, unsigned int length) {
        if (count >= kMaxTexts) return ZORV_OK;
        if (length > kMaxTextBytes) length = kMaxTextBytes;
        const unsigned int room = kMaxAllTextBytes - (used < kMaxAllTextBytes ? used : kMaxAllTextBytes);
        if (recordBytes(length) > room) {
            if (recordBytes(0) > room) return ZORV_OK;
            length = room - recordBytes(0);
            length -= length % 4;
        }
        const unsigned int need = used + recordBytes(length);
        if (need > capacity) {
            const unsigned int grown = need > 2 * capacity ? need : 2 * capacity;
            auto* larger = static_cast<unsigned char*>(poolAlloc(static_cast<int>(grown), kSourceTag, kWaveFormatLine));
            if (!larger) return ZORV_ERR_MEMORY;
            if (used > 0) memcpy(larger, bytes, used);
            poolFree(bytes, kSourceTag, kWaveFormatLine);
            bytes = larger;
            capacity = grown;
        }
        StoredText header;
        memcpy(header.id, id, 4);
        header.timeStamp = timeStamp;
        header.marker = marker;
        header.length = length;
        memcpy(bytes + used, &header, sizeof(header));
        memcpy(bytes + used + sizeof(header), text, length);
        memset(bytes + used + sizeof(header) + length, 0, recordBytes(length) - sizeof(header) - length);
        used = need;
        count++;
        return ZORV_OK;
    }
};

// What the chunk walk learns beyond what goes straight into the records.
struct Walk {
    unsigned int formSize = 0;
    bool formSizeUnknown = false;   // a writer that could not seek back left 0 or all ones
    unsigned int fileSize = File::kUnknownLength;
    bool seekable = true;
    bool foundComm = false;
    bool foundSound = false;
    bool decoded = false;            // the last COMM names a coding decoded to PCM
    bool lengthOpen = false;         // the SSND chunk's size was left open by its writer
    Coding coding = Coding::MuLaw;
    unsigned char compressionType[4] = {0, 0, 0, 0};
    TextCollector texts;
};

// ---- what the sound tells about itself -----------------------------------

void appendText(char* out, unsigned int capacity, const char* text) {
    unsigned int at = static_cast<unsigned int>(ZORV_strlen(out));
    while (*text && at + 1 < capacity) out[at++] = *text++;
    out[at] = 0;
}

void appendNumber(char* out, unsigned int capacity, int value) {
    char digits[12];
    int n = 0;
    unsigned int v = value < 0 ? 0u : static_cast<unsigned int>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    char text[12];
    for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
    text[n] = 0;
    appendText(out, capacity, text);
}

const char* codingName(Coding coding) {
    switch (coding) {
        case Coding::MuLaw: return "G.711 mu-law";
        case Coding::ALaw: return "G.711 A-law";
        case Coding::Ima4: return "IMA 4:1 ADPCM";
        case Coding::Float32: return "32-bit float";
        case Coding::Float64: return "64-bit float";
        case Coding::Unsigned8: return "8-bit unsigned integer PCM";
    }
    return "";
}

int codingBits(Coding coding) {
    switch (coding) {
        case Coding::Ima4: return 4;
        case Coding::Float32: return 32;
        case Coding::Float64: return 64;
        default: return 8;
    }
}

// Names of AIFF-C codings the codec does not decode, for the refusal.
const char* refusedCodingName(const unsigned char* type) {
    static const struct {
        const char* type;
        const char* name;
    } kKnown[] = {{"GSM ", "GSM 06.10"},      {"agsm", "GSM 06.10"},          {"MAC3", "MACE 3:1"},
                  {"MAC6", "MACE 6:1"},       {"QDMC", "QDesign Music"},      {"QDM2", "QDesign Music 2"},
                  {"Qclp", "Qualcomm PureVoice"}, {"alac", "Apple Lossless"}, {"aac ", "AAC"},
                  {"G722", "G.722"},          {"G726", "G.726"},              {"G728", "G.728"},
                  {"DWVW", "delta with variable word width"}, {"ADP4", "4-bit ADPCM"}};
    for (const auto& known : kKnown) {
        if (hasId(type, known.type)) return known.name;
    }
    return "";
}

// The COMM chunk's facts that the wave-format record has no room for. The
// last COMM counts, as it does for the format.
void recordCompression(CodecAIFF* codec, const unsigned char* body, unsigned int bodyBytes, ZORV_CODEC_CODING* out) {
    memset(out, 0, sizeof(*out));
    if (!codec->isAIFC) {
        memcpy(out->compressionType, "NONE", 4);
        return;
    }
    memcpy(out->compressionType, body + kAifcCompressionOffset, 4);
    // A Pascal string: a count, then as many bytes as the chunk holds of them.
    const unsigned int nameAt = kAifcCommMinimum;
    if (bodyBytes <= nameAt) return;
    unsigned int length = body[nameAt];
    if (length > bodyBytes - nameAt - 1) length = bodyBytes - nameAt - 1;
    if (length > sizeof(out->compressionName) - 1) length = sizeof(out->compressionName) - 1;
    memcpy(out->compressionName, body + nameAt + 1, length);
    out->compressionName[length] = 0;
}

void describeCoding(CodecAIFF* codec, const unsigned char* body, unsigned int bodyBytes, int bits, int channels,
                    const Coding* coding, bool littleEndian) {
    SoundState* sound = soundStateOf(codec);
    if (!sound) return;
    ZORV_CODEC_CODING* out = &sound->coding;
    recordCompression(codec, body, bodyBytes, out);
    if (coding) {
        const CodingLayout layout = layoutOf(*coding, channels);
        appendText(out->description, sizeof(out->description), codingName(*coding));
        out->storedBits = codingBits(*coding);
        out->storedUnitBytes = layout.unitBytes;
        out->storedUnitFrames = layout.unitFrames;
        out->outputFormat = layout.outputFormat;
        out->flags = ZORV_CODEC_CODING::kDecoded;
    } else {
        appendNumber(out->description, sizeof(out->description), bits);
        appendText(out->description, sizeof(out->description),
                   littleEndian ? "-bit integer PCM, little-endian" : "-bit integer PCM, big-endian");
        out->storedBits = bits;
        out->storedUnitBytes = static_cast<unsigned int>(containerBytes(bits)) * static_cast<unsigned int>(channels);
        out->storedUnitFrames = 1;
        out->outputFormat = containerBytes(bits);
        out->flags = littleEndian ? static_cast<unsigned int>(ZORV_CODEC_CODING::kLittleEndian) : 0u;
    }
    sound->codingKnown = true;
}

void describeRefusedCoding(CodecAIFF* codec, const unsigned char* body, unsigned int bodyBytes) {
    SoundState* sound = soundStateOf(codec);
    if (!sound) return;
    ZORV_CODEC_CODING* out = &sound->coding;
    recordCompression(codec, body, bodyBytes, out);
    appendText(out->description, sizeof(out->description), refusedCodingName(body + kAifcCompressionOffset));
    out->storedBits = readBigEndianSigned16(body + 6);
    out->flags = ZORV_CODEC_CODING::kRefused;
    sound->codingKnown = true;
}

// NAME, AUTH, "(c) " and ANNO chunks hold one text each; a COMT chunk holds a
// count, then comments of a time stamp, a marker, a count and the text, each
// padded to an even length.
bool isTextChunk(const unsigned char* id) {
    return hasId(id, "NAME") || hasId(id, "AUTH") || hasId(id, "(c) ") || hasId(id, "ANNO");
}

int readTextBody(File* file, unsigned int size, unsigned char** body, unsigned int* bytes) {
    *bytes = size < kMaxAllTextBytes ? size : static_cast<unsigned int>(kMaxAllTextBytes);
    *body = static_cast<unsigned char*>(poolAlloc(static_cast<int>(*bytes) + 1, kSourceTag, kWaveFormatLine));
    if (!*body) return ZORV_ERR_MEMORY;
    return readExactly(file, *body, *bytes);
}

int collectComments(TextCollector* texts, const unsigned char* body, unsigned int bytes) {
    if (bytes < 2) return ZORV_OK;
    const unsigned int comments = (static_cast<unsigned int>(body[0]) << 8) | body[1];
    unsigned int at = 2;
    for (unsigned int i = 0; i < comments && at + 8 <= bytes; i++) {
        const unsigned int timeStamp = readBigEndian32(body + at);
        const int marker = readBigEndianSigned16(body + at + 4);
        unsigned int length = (static_cast<unsigned int>(body[at + 6]) << 8) | body[at + 7];
        at += 8;
        if (length > bytes - at) length = bytes - at;
        int result = texts->add("COMT", timeStamp, marker, body + at, length);
        if (result != ZORV_OK) return result;
        at += length + (length & 1);
    }
    return ZORV_OK;
}

int collectText(File* file, TextCollector* texts, const unsigned char* id, int chunkSize) {
    if (chunkSize <= 0) return ZORV_OK;
    unsigned char* body = nullptr;
    unsigned int bytes = 0;
    int result = readTextBody(file, static_cast<unsigned int>(chunkSize), &body, &bytes);
    if (result == ZORV_OK) {
        if (hasId(id, "COMT")) {
            result = collectComments(texts, body, bytes);
        } else {
            result = texts->add(reinterpret_cast<const char*>(id), 0, 0, body, bytes);
        }
    }
    poolFree(body, kSourceTag, kWaveFormatLine);
    return result;
}

int parseCommon(CodecAIFF* codec, Walk* walk, int chunkSize) {
    unsigned char body[kAifcCommCap];
    unsigned int want = kAiffCommBytes;
    if (codec->isAIFC) {
        // Only as much as the chunk holds: a short COMM must not swallow the
        // next chunk's header as its compression name.
        if (chunkSize < static_cast<int>(kAifcCommMinimum)) return ZORV_ERR_FORMAT;
        want = static_cast<unsigned int>(chunkSize) < kAifcCommCap ? static_cast<unsigned int>(chunkSize) : kAifcCommCap;
    } else if (chunkSize < static_cast<int>(kAiffCommBytes)) {
        return ZORV_ERR_FORMAT;
    }
    int result = readExactly(codec->file, body, want);
    if (result != ZORV_OK) return result;

    bool littleEndian = false;
    bool decoded = false;
    Coding coding = Coding::MuLaw;
    const unsigned char* type = body + kAifcCompressionOffset;
    if (codec->isAIFC) {
        if (compressionIsLittleEndianPcm(type)) {
            littleEndian = true;
        } else if (codingOfCompression(type, &coding)) {
            decoded = true;
        } else if (!compressionIsBigEndianPcm(type)) {
            describeRefusedCoding(codec, body, want);
            return ZORV_ERR_FORMAT;
        }
    }
    const int channels = readBigEndianSigned16(body);
    const int bits = readBigEndianSigned16(body + 6);
    int frequency = 0;
    // A coding fixes its own sample size; writers disagree on what they put
    // in the bits field for it (8 or 16 for mu-law, 64 for fl64).
    if (!decoded && (bits < 1 || bits > kMaxBitsPerSample)) return ZORV_ERR_FORMAT;
    if (channels < 0) return ZORV_ERR_FORMAT;
    if (!rateToInteger(ConvertFromIeeeExtended(body + 8), &frequency)) return ZORV_ERR_FORMAT;

    ZORV_CODEC_WAVEFORMAT* format = codec->state.waveFormat;
    describeCoding(codec, body, want, bits, channels, decoded ? &coding : nullptr, littleEndian);
    codec->isLittleEndian = littleEndian ? 1 : 0;
    format->frequency = frequency;
    format->format = decoded ? layoutOf(coding, channels).outputFormat : containerBytes(bits);
    format->channels = channels;
    walk->decoded = decoded;
    walk->coding = coding;
    memcpy(walk->compressionType, type, sizeof(walk->compressionType));
    walk->foundComm = true;
    return ZORV_OK;
}

int parseSound(CodecAIFF* codec, Walk* walk, int chunkSize) {
    unsigned char fields[kSsndFieldBytes];
    int result = readExactly(codec->file, fields, kSsndFieldBytes);
    if (result != ZORV_OK) return result;
    if (walk->foundSound) return ZORV_OK;   // only the first SSND counts

    unsigned int position = 0;
    result = codec->file->tell(&position);
    if (result != ZORV_OK) return result;

    // The offset field skips bytes before the first sample frame; it can
    // neither start the data outside the chunk nor move it past 4 GiB.
    // The size is taken unsigned: writers that cannot seek back leave a huge
    // placeholder here, which the file's own size then limits.
    unsigned int declared = static_cast<unsigned int>(chunkSize);
    // The same writers leave an SSND size of 0 under such a FORM size: the
    // data runs to the end of the file.
    if (declared == 0 && walk->formSizeUnknown) declared = File::kUnknownLength;
    walk->lengthOpen = declared == File::kUnknownLength;
    const unsigned int dataBytes = declared >= kSsndFieldBytes ? declared - kSsndFieldBytes : 0;
    unsigned int skip = readBigEndian32(fields);
    if (skip > dataBytes) skip = dataBytes;
    if (skip > 0xFFFFFFFFu - position) skip = 0xFFFFFFFFu - position;

    codec->dataStart = position + skip;
    codec->state.waveFormat->lengthBytes = dataBytes - skip;
    walk->foundSound = true;
    return ZORV_OK;
}

// One chunk at `offset`: its header and whatever body the codec needs.
// Stores the chunk size; `*endWalk` is set when nothing after it is visited.
int visitChunk(CodecAIFF* codec, Walk* walk, unsigned int offset, int* chunkSize, bool* endWalk) {
    unsigned char header[kChunkHeaderBytes];
    int result = moveTo(codec->file, offset);
    if (result != ZORV_OK) return result;
    result = readExactly(codec->file, header, kChunkHeaderBytes);
    if (result != ZORV_OK) return result;
    *chunkSize = static_cast<int>(readBigEndian32(header + 4));

    if (hasId(header, "COMM")) return parseCommon(codec, walk, *chunkSize);
    if (hasId(header, "SSND")) {
        result = parseSound(codec, walk, *chunkSize);
        // A stream cannot come back: whatever follows the sound data is
        // beyond reach once reading begins. Sound data of unknown length
        // runs to the end, so nothing after it is a chunk.
        if (result == ZORV_OK && (!walk->seekable || (*chunkSize == 0 && walk->formSizeUnknown))) *endWalk = true;
        return result;
    }
    if (hasId(header, "INST")) {
        unsigned char body[kInstBytes];
        return readExactly(codec->file, body, kInstBytes);
    }
    if (isTextChunk(header) || hasId(header, "COMT")) return collectText(codec->file, &walk->texts, header, *chunkSize);
    return ZORV_OK;   // MARK and everything unknown are skipped
}

int walkChunks(CodecAIFF* codec, Walk* walk) {
    uint64_t offset = kFormHeaderBytes;
    for (;;) {
        int chunkSize = 0;
        bool endWalk = false;
        int result = visitChunk(codec, walk, static_cast<unsigned int>(offset), &chunkSize, &endWalk);
        if (result != ZORV_OK) {
            // A FORM size that promises more than the file holds is common in
            // files whose writer was cut short; what was found still plays.
            if (result == ZORV_ERR_FILE_EOF && walk->seekable && walk->foundComm && walk->foundSound) return ZORV_OK;
            return result;
        }
        if (endWalk || chunkSize < 0) return ZORV_OK;
        // Computed without wrapping, so that a huge chunk size cannot lead the
        // walk back to an earlier chunk.
        offset += kChunkHeaderBytes + static_cast<uint64_t>(chunkSize) + (chunkSize & 1);
        if (!walk->formSizeUnknown && offset >= walk->formSize) return ZORV_OK;
    }
}

// Sample data never extends past the end of a file of known size.
void limitToFile(CodecAIFF* codec, const Walk& walk) {
    if (walk.fileSize == File::kUnknownLength) return;
    ZORV_CODEC_WAVEFORMAT* format = codec->state.waveFormat;
    const unsigned int available = walk.fileSize > codec->dataStart ? walk.fileSize - codec->dataStart : 0;
    if (format->lengthBytes > available) format->lengthBytes = available;
}

// Sample frames and bytes of the whole data, as the host counts them: a
// frame cut short at the end is not sound.
void describePcmLength(ZORV_CODEC_WAVEFORMAT* format) {
    const unsigned int frameBytes = static_cast<unsigned int>(format->format) * static_cast<unsigned int>(format->channels);
    format->lengthPCM = format->lengthBytes / frameBytes;
    format->lengthBytes = format->lengthPCM * frameBytes;
    format->blockAlign = static_cast<int>(frameBytes);
}

unsigned int clampTo32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(value); }

// The wave-format record and the sound's own state, in one zero-filled block.
ZORV_CODEC_WAVEFORMAT* allocateRecord() {
    const int bytes = static_cast<int>(sizeof(ZORV_CODEC_WAVEFORMAT) + sizeof(SoundState));
    auto* format = static_cast<ZORV_CODEC_WAVEFORMAT*>(poolCalloc(bytes, kSourceTag, kWaveFormatLine));
    if (!format) return nullptr;
    SoundState* sound = reinterpret_cast<SoundState*>(format + 1);
    sound->marker = SoundState::kMarker;
    sound->lengthKnown = true;
    return format;
}

// Sets the decoder up in the final block and makes the lengths describe the
// decoded PCM.
void attachDecoder(CodecAIFF* codec, const Walk& walk, unsigned char* workArea) {
    ZORV_CODEC_WAVEFORMAT* format = codec->waveFormatMemory;
    SoundState* sound = reinterpret_cast<SoundState*>(format + 1);
    const CodingLayout layout = layoutOf(walk.coding, format->channels);
    sound->decoded = true;
    Decoder* decoder = &sound->decoder;
    memset(decoder, 0, sizeof(Decoder));
    decoder->coding = walk.coding;
    decoder->channels = format->channels;
    decoder->layout = layout;
    decoder->lengthKnown = sound->lengthKnown;
    decoder->workArea = workArea;
    decoder->aheadCapacity = readAheadBytes(walk.coding, format->channels);
    decoder->outputFrameBytes = static_cast<unsigned int>(format->format) * static_cast<unsigned int>(format->channels);
    const uint64_t units = format->lengthBytes / layout.unitBytes;
    decoder->dataEnd = codec->dataStart + units * layout.unitBytes;

    const uint64_t frames = units * layout.unitFrames;
    const unsigned int frameBytes = decoder->outputFrameBytes;
    const uint64_t bytes = frames * frameBytes;
    format->lengthPCM = clampTo32(frames);
    format->lengthBytes = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu / frameBytes * frameBytes : static_cast<unsigned int>(bytes);
    format->blockAlign = static_cast<int>(frameBytes);
    memcpy(format->compressionType, walk.compressionType, sizeof(format->compressionType));
}

// Stored PCM a small read of a seekable file fetches in one piece: whole
// frames, and only where it holds many.
unsigned int pcmReadAheadBytes(const ZORV_CODEC_WAVEFORMAT* format) {
    const unsigned int kPcmReadAheadBytes = 32768;
    const unsigned int frameBytes = static_cast<unsigned int>(format->format) * static_cast<unsigned int>(format->channels);
    return frameBytes * 16 > kPcmReadAheadBytes ? 0 : kPcmReadAheadBytes / frameBytes * frameBytes;
}

// Grows the record's block by the decoder's work area and the texts the walk
// found, so that the host's release of the record frees them too.
int finishBlock(CodecAIFF* codec, const Walk& walk) {
    ZORV_CODEC_WAVEFORMAT* format = codec->waveFormatMemory;
    const unsigned int pcmAhead = walk.decoded || !walk.seekable ? 0 : pcmReadAheadBytes(format);
    if (!walk.decoded && walk.texts.count == 0 && pcmAhead == 0) return ZORV_OK;
    const uint64_t headBytes = sizeof(ZORV_CODEC_WAVEFORMAT) + sizeof(SoundState);
    uint64_t workBytes = pcmAhead;
    if (walk.decoded) {
        workBytes = layoutOf(walk.coding, format->channels).workBytes +
                    static_cast<uint64_t>(decoderStateBytes(walk.coding, format->channels));
        workBytes = (workBytes + 7) & ~static_cast<uint64_t>(7);
    }
    const uint64_t blockBytes = headBytes + workBytes + walk.texts.used;
    if (blockBytes > 0x7FFFFFFFu) return ZORV_ERR_MEMORY;
    // A new block rather than a reallocation: a host's pool need not offer one.
    auto* grown = static_cast<unsigned char*>(poolAlloc(static_cast<int>(blockBytes), kSourceTag, kWaveFormatLine));
    if (!grown) return ZORV_ERR_MEMORY;
    memcpy(grown, format, static_cast<size_t>(headBytes));
    if (walk.texts.used > 0) memcpy(grown + headBytes + workBytes, walk.texts.bytes, walk.texts.used);
    poolFree(format, kSourceTag, kWaveFormatLine);
    format = reinterpret_cast<ZORV_CODEC_WAVEFORMAT*>(grown);
    codec->waveFormatMemory = format;
    codec->state.waveFormat = format;

    SoundState* sound = reinterpret_cast<SoundState*>(format + 1);
    sound->textCount = walk.texts.count;
    sound->textOffset = static_cast<unsigned int>(headBytes + workBytes);
    sound->aheadCapacity = pcmAhead;
    sound->aheadOffset = static_cast<unsigned int>(headBytes);
    if (walk.decoded) {
        memset(grown + headBytes, 0, static_cast<size_t>(workBytes));
        attachDecoder(codec, walk, grown + headBytes);
    }
    return ZORV_OK;
}

// The decoder of a sound whose data is decoded to PCM, or null.
Decoder* decoderOf(const CodecAIFF* codec) {
    SoundState* sound = soundStateOf(codec);
    return sound && sound->decoded ? &sound->decoder : nullptr;
}

// The 12-byte file header. Anything shorter than it, or not beginning with
// "FORM", is not an AIFF file at all.
int readFormHeader(File* file, unsigned char* header) {
    int result = readExactly(file, header, kChunkHeaderBytes);
    if (result == ZORV_OK && !hasId(header, "FORM")) return ZORV_ERR_FORMAT;
    if (result == ZORV_OK) result = readExactly(file, header + kChunkHeaderBytes, 4);
    return result == ZORV_ERR_FILE_EOF ? ZORV_ERR_FORMAT : result;
}

}  // namespace

int CodecAIFF::openInternal(unsigned int, ZORV_CREATESOUNDEXINFO*) {
    isAIFC = 0;
    isLittleEndian = 0;
    publishGlobal(global);
    kindWord = kCodecKind;
    word220 = 0;
    state.stateWord = 0;
    state.waveFormat = nullptr;
    if (!file) return ZORV_ERR_INVALID_PARAM;

    unsigned char header[kFormHeaderBytes];
    int result = file->seek(0, 0);
    if (result != ZORV_OK) return result;
    result = readFormHeader(file, header);
    if (result != ZORV_OK) return result;

    Walk walk;
    walk.formSize = readBigEndian32(header + 4);
    walk.formSizeUnknown = walk.formSize == 0 || walk.formSize == File::kUnknownLength;
    walk.seekable = file->seekable != 0;
    if (hasId(header + 8, "AIFC")) {
        isAIFC = 1;
    } else if (!hasId(header + 8, "AIFF")) {
        return ZORV_ERR_FORMAT;
    }

    waveFormatMemory = allocateRecord();
    if (!waveFormatMemory) return ZORV_ERR_MEMORY;
    state.waveFormat = waveFormatMemory;
    ZORV_CODEC_WAVEFORMAT* format = waveFormatMemory;

    result = file->getSize(&format->lengthBytes);
    if (result != ZORV_OK) return result;
    walk.fileSize = format->lengthBytes;
    dataStart = 0xFFFFFFFFu;

    result = walkChunks(this, &walk);
    if (result != ZORV_OK) return result;
    if (!walk.foundSound) {
        dataStart = 0;
        return ZORV_ERR_FILE_BAD;
    }
    if (format->channels == 0) return ZORV_ERR_INVALID_PARAM;

    limitToFile(this, walk);
    soundStateOf(this)->lengthKnown = !(walk.lengthOpen && walk.fileSize == File::kUnknownLength);
    // The walk may have gone on past the sound data (or stopped short of it,
    // before an SSND offset): reading starts at the first sample frame.
    result = moveTo(file, dataStart);
    if (result != ZORV_OK) return result;
    if (!walk.decoded) describePcmLength(format);
    result = finishBlock(this, walk);
    if (result != ZORV_OK) return result;
    state.stateWord = 0;
    return ZORV_OK;
}

// ---- read -----------------------------------------------------------------

namespace {

// Words are moved with memcpy: the host's buffer carries no alignment promise.
uint32_t load32(const unsigned char* p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

void store32(unsigned char* p, uint32_t value) { memcpy(p, &value, sizeof(value)); }

// Exchanges the two bytes inside each 16-bit half of a word.
uint32_t swapHalves(uint32_t word) { return ((word >> 8) & 0x00FF00FFu) | ((word & 0x00FF00FFu) << 8); }

uint32_t byteOf(uint32_t word, int index) { return (word >> (8 * index)) & 0xFFu; }

uint32_t bytesToWord(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

// Every conversion goes from `from` to `to`, which are the same memory or do
// not overlap: each step loads what it converts before it stores.

// Four 16-bit words (8 bytes) per step.
void swap16(unsigned char* to, const unsigned char* from, unsigned int words) {
    unsigned int i = 0;
    for (; i + 4 <= words; i += 4) {
        const uint32_t a = load32(from + i * 2), b = load32(from + i * 2 + 4);
        store32(to + i * 2, swapHalves(a));
        store32(to + i * 2 + 4, swapHalves(b));
    }
    for (; i < words; i++) {
        const unsigned char first = from[i * 2], second = from[i * 2 + 1];
        to[i * 2] = second;
        to[i * 2 + 1] = first;
    }
}

// Four 3-byte samples (12 bytes, three words) per step: the outer bytes of
// each sample change places, the middle byte stays.
void swap24(unsigned char* to, const unsigned char* from, unsigned int samples) {
    unsigned int i = 0;
    for (; i + 4 <= samples; i += 4) {
        const unsigned char* p = from + i * 3;
        unsigned char* q = to + i * 3;
        const uint32_t w0 = load32(p), w1 = load32(p + 4), w2 = load32(p + 8);
        store32(q, bytesToWord(byteOf(w0, 2), byteOf(w0, 1), byteOf(w0, 0), byteOf(w1, 1)));
        store32(q + 4, bytesToWord(byteOf(w1, 0), byteOf(w0, 3), byteOf(w2, 0), byteOf(w1, 3)));
        store32(q + 8, bytesToWord(byteOf(w1, 2), byteOf(w2, 3), byteOf(w2, 2), byteOf(w2, 1)));
    }
    for (; i < samples; i++) {
        const unsigned char first = from[i * 3], middle = from[i * 3 + 1], last = from[i * 3 + 2];
        to[i * 3] = last;
        to[i * 3 + 1] = middle;
        to[i * 3 + 2] = first;
    }
}

void swap32(unsigned char* to, const unsigned char* from, unsigned int samples) {
    for (unsigned int i = 0; i < samples; i++) store32(to + i * 4, __builtin_bswap32(load32(from + i * 4)));
}

// ---- vector byte shuffles ------------------------------------------------
// The bulk of a large read is reordered 16 or 32 bytes at a time where the
// processor has SSSE3 (every x86 made since about 2008) or AVX2; the scalar
// loops above finish the remainder and serve older processors. Each returns
// how many elements it converted.

enum ShuffleLevel { kScalarOnly, kSsse3, kAvx2 };

ShuffleLevel shuffleLevel() {
    const VectorLevel level = vectorLevel();
    if (level >= VectorLevel::Avx2) return kAvx2;
    return level >= VectorLevel::Ssse3 ? kSsse3 : kScalarOnly;
}

// With AVX2, 64 bytes per step; what is left (under 64 bytes) goes on to the
// SSSE3 and scalar loops, so every path runs on every large read.
__attribute__((target("avx2"))) unsigned int swapWithAvx2(unsigned char* to, const unsigned char* from,
                                                          unsigned int bytes, __m256i order) {
    unsigned int i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m256i* p = reinterpret_cast<const __m256i*>(from + i);
        __m256i* q = reinterpret_cast<__m256i*>(to + i);
        const __m256i a = _mm256_loadu_si256(p), b = _mm256_loadu_si256(p + 1);
        _mm256_storeu_si256(q, _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(q + 1, _mm256_shuffle_epi8(b, order));
    }
    return i;
}

__attribute__((target("ssse3"))) unsigned int swapWithSsse3(unsigned char* to, const unsigned char* from,
                                                            unsigned int bytes, __m128i order) {
    unsigned int i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m128i* p = reinterpret_cast<const __m128i*>(from + i);
        __m128i* q = reinterpret_cast<__m128i*>(to + i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        _mm_storeu_si128(q, _mm_shuffle_epi8(a, order));
        _mm_storeu_si128(q + 1, _mm_shuffle_epi8(b, order));
    }
    return i;
}

__attribute__((target("avx2"))) unsigned int swap16Avx2(unsigned char* to, const unsigned char* from, unsigned int words) {
    const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                           1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return swapWithAvx2(to, from, words * 2, order) / 2;
}

__attribute__((target("avx2"))) unsigned int swap32Avx2(unsigned char* to, const unsigned char* from, unsigned int samples) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return swapWithAvx2(to, from, samples * 4, order) / 4;
}

__attribute__((target("ssse3"))) unsigned int swap16Ssse3(unsigned char* to, const unsigned char* from, unsigned int words) {
    const __m128i order = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return swapWithSsse3(to, from, words * 2, order) / 2;
}

__attribute__((target("ssse3"))) unsigned int swap32Ssse3(unsigned char* to, const unsigned char* from, unsigned int samples) {
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return swapWithSsse3(to, from, samples * 4, order) / 4;
}

// Sixteen samples (48 bytes) per step, as three 16-byte vectors. Samples
// straddle the vector edges, so each output vector gathers its bytes from
// the input vector at its place and single bytes from its neighbours; lanes
// a mask does not fill (-128) come out zero and are merged with OR.
__attribute__((target("ssse3"))) unsigned int swap24Ssse3(unsigned char* to, const unsigned char* from,
                                                          unsigned int samples) {
    const char z = -128;
    const __m128i out0FromA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, z);
    const __m128i out0FromB = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 1);
    const __m128i out1FromA = _mm_setr_epi8(z, 15, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i out1FromB = _mm_setr_epi8(0, z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, z, 15);
    const __m128i out1FromC = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, z);
    const __m128i out2FromB = _mm_setr_epi8(14, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i out2FromC = _mm_setr_epi8(z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    unsigned int i = 0;
    for (; i + 16 <= samples; i += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(from + i * 3);
        __m128i* q = reinterpret_cast<__m128i*>(to + i * 3);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
        _mm_storeu_si128(q, _mm_or_si128(_mm_shuffle_epi8(a, out0FromA), _mm_shuffle_epi8(b, out0FromB)));
        _mm_storeu_si128(q + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, out1FromA), _mm_shuffle_epi8(b, out1FromB)),
                                             _mm_shuffle_epi8(c, out1FromC)));
        _mm_storeu_si128(q + 2, _mm_or_si128(_mm_shuffle_epi8(b, out2FromB), _mm_shuffle_epi8(c, out2FromC)));
    }
    return i;
}

// `bytes` of stored samples at `from` into the host's order at `to` (the
// same memory, or memory that does not overlap it).
void toHostOrder(unsigned char* to, const unsigned char* from, unsigned int bytes, int format, bool littleEndian) {
    if (littleEndian || format == 1) {
        // Already in the host's order; single bytes have none.
        if (to != from) memcpy(to, from, bytes);
        return;
    }
    const ShuffleLevel level = shuffleLevel();
    unsigned int done = 0;
    switch (format) {
        case 2:
            if (level >= kAvx2) done = swap16Avx2(to, from, bytes / 2);
            if (level >= kSsse3) done += swap16Ssse3(to + done * 2, from + done * 2, bytes / 2 - done);
            swap16(to + done * 2, from + done * 2, bytes / 2 - done);
            break;
        case 3:
            if (level >= kSsse3) done = swap24Ssse3(to, from, bytes / 3);
            swap24(to + done * 3, from + done * 3, bytes / 3 - done);
            break;
        case 4:
            if (level >= kAvx2) done = swap32Avx2(to, from, bytes / 4);
            if (level >= kSsse3) done += swap32Ssse3(to + done * 4, from + done * 4, bytes / 4 - done);
            swap32(to + done * 4, from + done * 4, bytes / 4 - done);
            break;
        default: break;
    }
}

}  // namespace

namespace {

// Serves a read of `bytes` (whole frames, no more than the data holds) from
// the read-ahead area, refilling it in one piece while what is still asked
// for is smaller than it; the bytes are put into the host's order as they
// leave the area. Stops early, with *delivered whole frames, when the rest is
// as large as the area (it then goes straight to the caller). 0, 21 when the
// file ended before the data, or the file's failure (with nothing delivered).
int readPcmAhead(CodecAIFF* codec, SoundState* sound, unsigned char* out, unsigned int bytes, unsigned int frameBytes,
                 unsigned int* delivered) {
    ZORV_CODEC_WAVEFORMAT* format = codec->state.waveFormat;
    unsigned char* area = reinterpret_cast<unsigned char*>(format) + sound->aheadOffset;
    unsigned int done = 0;
    int result = ZORV_OK;
    while (done < bytes) {
        if (sound->aheadBytes == 0) {
            if (bytes - done >= sound->aheadCapacity || !codec->file->seekable) break;
            unsigned int position = 0;
            result = codec->file->tell(&position);
            if (result != ZORV_OK) break;
            const uint64_t dataEnd = static_cast<uint64_t>(codec->dataStart) + format->lengthBytes;
            const uint64_t left = position < dataEnd ? dataEnd - position : 0;
            const unsigned int fill = static_cast<unsigned int>(left < sound->aheadCapacity ? left : sound->aheadCapacity);
            unsigned int got = 0;
            if (fill > 0) result = codec->file->read(area, 1, fill, &got);
            // What came before a failure is sound all the same.
            sound->aheadFrom = 0;
            sound->aheadBytes = got - got % frameBytes;
            if (sound->aheadBytes == 0) {
                if (result == ZORV_OK) result = ZORV_ERR_FILE_EOF;
                break;
            }
            // An end or a failure met by the fill is reported once what it
            // brought is used up (a failure comes again with the next fill).
            result = ZORV_OK;
        }
        const unsigned int n = bytes - done < sound->aheadBytes ? bytes - done : sound->aheadBytes;
        toHostOrder(out + done, area + sound->aheadFrom, n, format->format, codec->isLittleEndian != 0);
        sound->aheadFrom += n;
        sound->aheadBytes -= n;
        done += n;
    }
    *delivered = done;
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF && done > 0) result = ZORV_OK;   // comes again next read
    return result;
}

}  // namespace

int CodecAIFF::readInternal(void* buffer, unsigned int sizeBytes, unsigned int* bytesRead) {
    const ZORV_CODEC_WAVEFORMAT* format = state.waveFormat;
    if (!buffer || !bytesRead || !format || !file) return ZORV_ERR_INVALID_PARAM;
    Decoder* decoder = decoderOf(this);
    if (decoder) return decoder->read(file, static_cast<unsigned char*>(buffer), sizeBytes, bytesRead);

    // Whole frames only: a sample split between two reads could not be put
    // into the host's order, and a request that holds no frame would deliver
    // nothing for ever.
    const unsigned int frameBytes = static_cast<unsigned int>(format->format) * static_cast<unsigned int>(format->channels);
    sizeBytes -= sizeBytes % frameBytes;
    if (sizeBytes == 0) {
        *bytesRead = 0;
        return ZORV_ERR_INVALID_PARAM;
    }

    // Reads stop at the end of the sample data: chunks that follow SSND are
    // not sound.
    unsigned int position = 0;
    int result = file->tell(&position);
    if (result != ZORV_OK) return result;
    const uint64_t dataEnd = static_cast<uint64_t>(dataStart) + format->lengthBytes;
    const SoundState* held = soundStateOf(this);
    const uint64_t left = (position < dataEnd ? dataEnd - position : 0) + (held ? held->aheadBytes : 0);
    bool reachesEnd = false;
    if (sizeBytes > left) {
        sizeBytes = static_cast<unsigned int>(left);
        reachesEnd = true;
    }
    if (sizeBytes == 0) {
        *bytesRead = 0;
        return ZORV_ERR_FILE_EOF;
    }

    SoundState* sound = soundStateOf(this);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    unsigned int delivered = 0;
    if (sound && sound->aheadCapacity > 0) {
        result = readPcmAhead(this, sound, out, sizeBytes, frameBytes, &delivered);
        if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) return result;
        if (result == ZORV_ERR_FILE_EOF || delivered == sizeBytes) {
            *bytesRead = delivered;
            return result == ZORV_OK && reachesEnd ? ZORV_ERR_FILE_EOF : result;
        }
    }

    // What the read-ahead area does not serve goes straight into the host's
    // buffer and is put into its order there.
    unsigned int got = 0;
    result = file->read(out + delivered, 1, sizeBytes - delivered, &got);
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
        if (delivered == 0) return result;
        result = ZORV_OK;   // the failure comes again with the next read
        got = 0;
    }
    // Data that ends inside a frame (a stream cut short) ends with the last
    // whole frame.
    got -= got % frameBytes;
    toHostOrder(out + delivered, out + delivered, got, format->format, isLittleEndian != 0);
    *bytesRead = delivered + got;
    // The end is reached only with the last byte of the data, not when a
    // failure cut the read short.
    if (result == ZORV_OK && reachesEnd && *bytesRead == sizeBytes) result = ZORV_ERR_FILE_EOF;
    return result;
}

// ---- set position ---------------------------------------------------------

int CodecAIFF::setPositionInternal(int, unsigned int position, unsigned int) {
    const ZORV_CODEC_WAVEFORMAT* format = state.waveFormat;
    if (!format || !file) return ZORV_ERR_INVALID_PARAM;
    if (format->format > 10) return ZORV_ERR_FORMAT;
    Decoder* decoder = decoderOf(this);
    if (decoder) return decoder->setPosition(file, dataStart, position);
    // The frame after the last is the end; one beyond it is no place in the
    // sound. Data of unknown length cannot tell.
    const SoundState* sound = soundStateOf(this);
    if (sound && sound->lengthKnown && position > format->lengthPCM) return ZORV_ERR_FILE_BAD;
    // 64-bit, so that every frame of a file up to 4 GiB is reached exactly.
    const uint64_t frameBytes = static_cast<uint64_t>(static_cast<unsigned int>(format->format)) *
                                static_cast<unsigned int>(format->channels);
    const int result = seekFromStart(file, static_cast<uint64_t>(dataStart) + position * frameBytes);
    // Bytes read ahead belong to the old place; a refused seek keeps them.
    SoundState* ahead = soundStateOf(this);
    if (result == ZORV_OK && ahead) ahead->aheadBytes = 0;
    return result;
}

int CodecAIFF::closeInternal() { return ZORV_OK; }

}  // namespace ZORV

// ---- what the host may ask about a sound ------------------------------------

namespace {

ZORV::SoundState* soundOfState(ZORV::ZORV_CODEC_STATE* state) {
    ZORV::CodecAIFF* codec = ZORV::CodecAIFF::fromState(state);
    return codec ? ZORV::soundStateOf(codec) : nullptr;
}

}  // namespace

extern "C" int ZORV_Codec_GetCoding(ZORV::ZORV_CODEC_STATE* state, ZORV::ZORV_CODEC_CODING* coding) {
    ZORV::SoundState* sound = soundOfState(state);
    if (!sound || !coding) return ZORV_ERR_INVALID_PARAM;
    if (!sound->codingKnown) return ZORV_ERR_TAGNOTFOUND;
    *coding = sound->coding;
    return ZORV_OK;
}

extern "C" int ZORV_Codec_GetTextCount(ZORV::ZORV_CODEC_STATE* state, unsigned int* count) {
    ZORV::SoundState* sound = soundOfState(state);
    if (!sound || !count) return ZORV_ERR_INVALID_PARAM;
    *count = sound->textCount;
    return ZORV_OK;
}

extern "C" int ZORV_Codec_GetText(ZORV::ZORV_CODEC_STATE* state, unsigned int index, ZORV::ZORV_CODEC_TEXT* text) {
    ZORV::SoundState* sound = soundOfState(state);
    if (!sound || !text) return ZORV_ERR_INVALID_PARAM;
    if (index >= sound->textCount) return ZORV_ERR_TAGNOTFOUND;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(state->waveFormat) + sound->textOffset;
    ZORV::StoredText header;
    for (unsigned int i = 0;; i++) {
        memcpy(&header, at, sizeof(header));
        if (i == index) break;
        at += (static_cast<unsigned int>(sizeof(header)) + header.length + 1 + 3) & ~3u;
    }
    memcpy(text->id, header.id, 4);
    text->timeStamp = header.timeStamp;
    text->marker = header.marker;
    text->length = header.length;
    text->text = reinterpret_cast<const char*>(at + sizeof(header));
    return ZORV_OK;
}
