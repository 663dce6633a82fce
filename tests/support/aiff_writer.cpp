/*
 * Builds AIFF and AIFF-C files in memory, sample data to put in them, and a pipe that delivers
 * such bytes from a thread. The builder methods append finished chunk bodies to a list or record
 * an override, and return the writer so that calls can be chained. Headers, sizes and pad bytes
 * are produced only in bytes(), which write() saves and whose layout firstSampleOffset() mirrors.
 * Order matters in two places: compression() has to precede comm(), which copies the type and name
 * into its body, and withSize() and withoutPad() act on the chunk added last.
 */
#include "aiff_writer.h"
#include "read_all.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zorvtest::aiff {

namespace {

void putBigEndian32(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void putBigEndian16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Writes exactly four bytes whatever the length of id: shorter names are filled with spaces and
// longer ones cut, which keeps the headers at their fixed size.
void putId(Bytes& out, const std::string& id) {
    for (size_t i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(i < id.size() ? id[i] : ' '));
}

// A Pascal string as AIFF stores it: count byte, text, pad to an even total.
void putPascalString(Bytes& out, const std::string& text) {
    // The count is a single byte, so the text may have at most 255 characters.
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    // The count byte belongs to the total: "not compressed" has 14 characters, makes 15 bytes with
    // its count and gets one pad byte.
    if ((text.size() + 1) % 2) out.push_back(0);
}

// An xorshift step. A state of 0 would stay 0 for good, so the caller has to start with another
// value.
uint32_t nextRandom(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

}  // namespace

// Works on the magnitude and puts the sign into the top bit of the exponent field. For 44100,
// frexp gives 0.6729 and 16, the exponent field becomes 15 + 16383 = 0x400E, and the bytes are 40
// 0E AC 44 followed by six zeros.
std::array<uint8_t, 10> ieeeExtended(double value) {
    std::array<uint8_t, 10> out{};
    // Zero has no leading 1 bit to normalise; without this return it would get a nonzero exponent
    // field.
    if (value == 0.0) return out;
    uint16_t sign = 0;
    if (value < 0) {
        sign = 0x8000;
        value = -value;
    }
    int exponent = 0;
    double fraction = std::frexp(value, &exponent);   // value = fraction * 2^exponent, fraction in [0.5, 1)
    // The format takes its mantissa from [1, 2) while frexp gives [0.5, 1), so the exponent is one
    // lower.
    const uint16_t biased = static_cast<uint16_t>(sign | (exponent - 1 + 16383));
    // The mantissa keeps its leading 1 explicitly, and a fraction of at least 0.5 times 2^32 has
    // that top bit set. What the floor drops supplies the low 32 bits.
    const double highPart = std::floor(std::ldexp(fraction, 32));
    const uint32_t high = static_cast<uint32_t>(highPart);
    const uint32_t low = static_cast<uint32_t>(std::ldexp(std::ldexp(fraction, 32) - highPart, 32));
    out[0] = static_cast<uint8_t>(biased >> 8);
    out[1] = static_cast<uint8_t>(biased);
    for (int i = 0; i < 4; i++) {
        out[2 + i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        out[6 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    return out;
}

Bytes patternSamples(int bits, int channels, uint32_t frames, uint32_t seed) {
    const int width = (bits + 7) / 8;
    // The product is formed in 64 bits, and a negative channel count gives no samples.
    const uint64_t count = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels > 0 ? channels : 0);
    Bytes out;
    out.reserve(static_cast<size_t>(count * width));
    // nextRandom cannot leave 0, so seed 0 produces the same data as seed 1.
    uint32_t state = seed ? seed : 1;
    // For 12 bits the mask is 0xFFF00000. From 32 bits up the formula is bypassed, as the shift
    // count would turn negative above 32; bits must be at least 1, since a shift by 32 is
    // undefined.
    const uint32_t keepMask = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    for (uint64_t i = 0; i < count; i++) {
        // Left-justified: the top `bits` bits of a 32-bit value, the rest zero.
        const uint32_t value = nextRandom(&state) & keepMask;
        for (int b = 0; b < width; b++) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * b)));
    }
    return out;
}

Bytes reverseEachSample(const Bytes& samples, int containerBytes) {
    Bytes out(samples);
    // One-byte samples have no order to reverse, and a container size of 0 must not reach the
    // division below.
    if (containerBytes < 2) return out;
    // Rounds down to whole samples; 7 bytes in 2-byte containers give 6, and the last byte stays
    // as copied.
    const size_t whole = samples.size() / containerBytes * containerBytes;
    for (size_t i = 0; i < whole; i += containerBytes) {
        for (int b = 0; b < containerBytes; b++) out[i + b] = samples[i + containerBytes - 1 - b];
    }
    return out;
}

AiffWriter::AiffWriter(Form form) : form_(form), formType_(form == Form::Aifc ? "AIFC" : "AIFF") {}

AiffWriter& AiffWriter::comm(int channels, uint32_t frames, int bits, double rate) {
    Bytes body;
    putBigEndian16(body, static_cast<uint16_t>(channels));
    putBigEndian32(body, frames);
    putBigEndian16(body, static_cast<uint16_t>(bits));
    const std::array<uint8_t, 10> extended = ieeeExtended(rate);
    body.insert(body.end(), extended.begin(), extended.end());
    // Decided by the form given to the constructor, not by formType(): renaming an Aiff writer to
    // "AIFC" changes the file header but leaves COMM at its 18 bytes.
    if (form_ == Form::Aifc) {
        putId(body, compressionType_);
        putPascalString(body, compressionName_);
    }
    return chunk("COMM", body);
}

AiffWriter& AiffWriter::compression(const std::string& type, const std::string& name) {
    compressionType_ = type;
    compressionName_ = name;
    return *this;
}

AiffWriter& AiffWriter::ssnd(const Bytes& samples, uint32_t offset, uint32_t blockSize) {
    Bytes body;
    putBigEndian32(body, offset);
    putBigEndian32(body, blockSize);
    // Filler the reader must skip; not zero, so that reading it shows.
    for (uint32_t i = 0; i < offset; i++) body.push_back(static_cast<uint8_t>(0xA5 ^ i));
    body.insert(body.end(), samples.begin(), samples.end());
    chunk("SSND", body);
    // chunk() has just appended this chunk, so back() is the SSND. The offset is kept beside the
    // body so that firstSampleOffset() need not parse it.
    chunks_.back().ssndOffset = offset;
    return *this;
}

// Marker numbers start at 1 and positions lie 100 frames apart. "marker 1" takes 10 bytes with
// count and pad, so its entry is 16 bytes long.
AiffWriter& AiffWriter::mark(int markers) {
    Bytes body;
    putBigEndian16(body, static_cast<uint16_t>(markers));
    for (int i = 0; i < markers; i++) {
        putBigEndian16(body, static_cast<uint16_t>(i + 1));
        putBigEndian32(body, static_cast<uint32_t>(i * 100));
        putPascalString(body, "marker " + std::to_string(i + 1));
    }
    return chunk("MARK", body);
}

AiffWriter& AiffWriter::inst() {
    Bytes body = {60, 0, 0, 127, 1, 127};             // base note, detune, low/high note and velocity
    putBigEndian16(body, 0);                          // gain
    // Both loops run from marker 1 to marker 2, so a consistent file also needs mark(2) or more.
    for (int loop = 0; loop < 2; loop++) {            // sustain and release loops: mode, begin, end
        putBigEndian16(body, 1);
        putBigEndian16(body, 1);
        putBigEndian16(body, 2);
    }
    return chunk("INST", body);
}

AiffWriter& AiffWriter::fver() {
    Bytes body;
    putBigEndian32(body, 0xA2805140u);   // the AIFF-C version 1 time stamp
    return chunk("FVER", body);
}

AiffWriter& AiffWriter::chunk(const std::string& id, const Bytes& body) {
    Chunk c;
    c.id = id;
    c.body = body;
    chunks_.push_back(c);
    return *this;
}

// Changes only the number written in the header; the body still goes out in full. Without a chunk
// the call does nothing, as with withoutPad().
AiffWriter& AiffWriter::withSize(uint32_t sizeField) {
    if (!chunks_.empty()) {
        chunks_.back().sizeOverridden = true;
        chunks_.back().sizeField = sizeField;
    }
    return *this;
}

AiffWriter& AiffWriter::withoutPad() {
    if (!chunks_.empty()) chunks_.back().pad = false;
    return *this;
}

AiffWriter& AiffWriter::formSize(uint32_t sizeField) {
    formSizeOverridden_ = true;
    formSizeField_ = sizeField;
    return *this;
}

AiffWriter& AiffWriter::formType(const std::string& type) {
    formType_ = type;
    return *this;
}

AiffWriter& AiffWriter::truncate(size_t bytes) {
    truncated_ = true;
    truncateAt_ = bytes;
    return *this;
}

Bytes AiffWriter::bytes() const {
    Bytes chunks;
    for (const Chunk& c : chunks_) {
        putId(chunks, c.id);
        // The size field leaves out the pad byte, and padding follows the real body length even
        // when the field is overridden.
        putBigEndian32(chunks, c.sizeOverridden ? c.sizeField : static_cast<uint32_t>(c.body.size()));
        chunks.insert(chunks.end(), c.body.begin(), c.body.end());
        if (c.pad && (c.body.size() & 1)) chunks.push_back(0);
    }
    Bytes out;
    putId(out, "FORM");
    // The FORM size covers the four bytes of the form type and the chunks with their pads, but not
    // its own 8-byte header.
    putBigEndian32(out, formSizeOverridden_ ? formSizeField_ : static_cast<uint32_t>(4 + chunks.size()));
    putId(out, formType_);
    out.insert(out.end(), chunks.begin(), chunks.end());
    // Cutting comes last, so the size fields still describe the full file; a limit beyond the end
    // changes nothing.
    if (truncated_ && truncateAt_ < out.size()) out.resize(truncateAt_);
    return out;
}

size_t AiffWriter::firstSampleOffset() const {
    // Skips FORM, its size and the form type. With an 18-byte COMM before the SSND the result is
    // 12 + 26 + 16 = 54, where 16 is the chunk header plus the offset and block size fields.
    size_t offset = 12;
    for (const Chunk& c : chunks_) {
        if (c.id == "SSND") return offset + 16 + c.ssndOffset;
        offset += 8 + c.body.size() + ((c.pad && (c.body.size() & 1)) ? 1 : 0);
    }
    // 0 means there is no SSND; a real sample offset is at least 28.
    return 0;
}

bool AiffWriter::write(const std::string& path) const { return writeWholeFile(path, bytes()); }

AiffWriter demoSample() {
    const uint32_t rate = 44100;
    const uint32_t frames = rate / 2;
    const int channels = 2;
    // C, E and G as triangle waves; phase steps in 1/65536 of a period.
    const uint32_t steps[3] = {
        static_cast<uint32_t>(26163ull * 65536 / (100ull * rate)),
        static_cast<uint32_t>(32963ull * 65536 / (100ull * rate)),
        static_cast<uint32_t>(39200ull * 65536 / (100ull * rate)),
    };
    // A step is the pitch in hundredths of a hertz scaled to 65536 per period: 26163 gives 388 per
    // frame at 44100 Hz.
    uint32_t phases[3] = {0, 0, 0};
    Bytes samples;
    samples.reserve(frames * channels * 2);
    for (uint32_t frame = 0; frame < frames; frame++) {
        int32_t voices[3];
        for (int v = 0; v < 3; v++) {
            const int32_t p = static_cast<int32_t>(phases[v] & 0xFFFF);           // 0 .. 65535
            voices[v] = (p < 32768 ? p : 65535 - p) * 2 - 32767;                  // triangle, -32767 .. 32767
            phases[v] += steps[v];
        }
        // Short attack, linear release over the whole sample.
        const int64_t attack = frame < 441 ? frame : 441;
        // Multiplying before dividing keeps the precision of the integers. At frame 441 the attack
        // is complete and the envelope is 21609; at the last frame it is down to 1.
        const int64_t envelope = attack * (frames - frame) / 441;                 // 0 .. frames
        // The weights add up to 3 and the divisor holds a 4, so the peak stays within three
        // quarters of full scale and fits 16 bits.
        const int64_t left = (voices[0] * 2 + voices[1]) * envelope / (4 * static_cast<int64_t>(frames));
        const int64_t right = (voices[1] + voices[2] * 2) * envelope / (4 * static_cast<int64_t>(frames));
        for (int64_t value : {left, right}) {
            const uint16_t word = static_cast<uint16_t>(static_cast<int16_t>(value));
            samples.push_back(static_cast<uint8_t>(word >> 8));
            samples.push_back(static_cast<uint8_t>(word));
        }
    }
    AiffWriter writer(AiffWriter::Form::Aiff);
    writer.comm(channels, frames, 16, rate).mark(2).inst().ssnd(samples);
    return writer;
}

// When the pipe cannot be made, both descriptors stay -1 and no thread starts. The thread uses
// this object's members, so the object must stay in place until the join.
PipeFeeder::PipeFeeder(Bytes data) : data_(std::move(data)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    writer_ = std::thread([this] {
        // A reader that stops early closes its end; the write then fails with
        // EPIPE instead of the signal ending the test program.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        size_t done = 0;
        while (done < data_.size()) {
            // A pipe holds a limited amount, so this blocks until the reader takes data; the loop
            // also carries on after partial writes.
            ssize_t n = ::write(writeFd_, data_.data() + done, data_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(writeFd_);
        writeFd_ = -1;
    });
}

PipeFeeder::~PipeFeeder() {
    // Closing the reading end before the join wakes a writer blocked on a full pipe with EPIPE.
    // After release() the new owner must drain or close its end, or the join keeps waiting.
    if (readFd_ >= 0) ::close(readFd_);
    if (writer_.joinable()) writer_.join();
}

int PipeFeeder::release() {
    int fd = readFd_;
    readFd_ = -1;
    return fd;
}

Bytes readWholeFile(const std::string& path) { return readFile<Bytes>(path); }

bool writeWholeFile(const std::string& path, const Bytes& data) {
    // If the file cannot be opened the stream is in a failed state, the write does nothing and the
    // result is false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace zorvtest::aiff
