#include "wav_writer.h"

#include <cerrno>
#include <vector>

namespace zorvtool {

namespace {

const uint16_t kFormatPcm = 1;
const uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM, after the 2-byte format code it repeats.
const unsigned char kPcmSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint32_t kMaxRiffData = 0xFFFFFFFFu - 80;

void put16(std::vector<unsigned char>& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(std::vector<unsigned char>& out, uint32_t value) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putText(std::vector<unsigned char>& out, const char* text) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(text[i]));
}

// The speaker positions WAV assigns to the first channels in order.
uint32_t defaultChannelMask(int channels) {
    if (channels >= 32) return 0xFFFFFFFFu;
    return (1u << channels) - 1;
}

// The first failure's error number is the one worth showing.
void keepFirstError(bool* ok, int* error) {
    if (*ok) *error = errno;
    *ok = false;
}

}  // namespace

WavWriter::~WavWriter() {
    if (out_) fclose(out_);
}

bool WavWriter::open(const std::string& path, int channels, int sampleRate, int bytesPerSample) {
    channels_ = channels;
    sampleRate_ = sampleRate;
    bytesPerSample_ = bytesPerSample;
    dataBytes_ = 0;
    ok_ = true;
    error_ = 0;
    out_ = fopen(path.c_str(), "wb");
    if (!out_) {
        fail();
        return false;
    }
    if (!writeHeader(0)) fail();
    return ok_;
}

void WavWriter::fail() { keepFirstError(&ok_, &error_); }

bool WavWriter::writeHeader(uint32_t dataBytes) {
    const bool extensible = channels_ > 2 || bytesPerSample_ > 2;
    const uint16_t blockAlign = static_cast<uint16_t>(channels_ * bytesPerSample_);
    const uint16_t bits = static_cast<uint16_t>(bytesPerSample_ * 8);
    const uint32_t fmtBytes = extensible ? 40 : 16;
    const uint32_t pad = dataBytes & 1;
    std::vector<unsigned char> h;
    putText(h, "RIFF");
    put32(h, 4 + (8 + fmtBytes) + (8 + dataBytes + pad));
    putText(h, "WAVE");
    putText(h, "fmt ");
    put32(h, fmtBytes);
    put16(h, extensible ? kFormatExtensible : kFormatPcm);
    put16(h, static_cast<uint16_t>(channels_));
    put32(h, static_cast<uint32_t>(sampleRate_));
    put32(h, static_cast<uint32_t>(sampleRate_) * blockAlign);
    put16(h, blockAlign);
    put16(h, bits);
    if (extensible) {
        put16(h, 22);
        put16(h, bits);   // valid bits
        put32(h, defaultChannelMask(channels_));
        put16(h, kFormatPcm);
        h.insert(h.end(), kPcmSubtypeTail, kPcmSubtypeTail + sizeof(kPcmSubtypeTail));
    }
    putText(h, "data");
    put32(h, dataBytes);
    return fwrite(h.data(), 1, h.size(), out_) == h.size();
}

bool WavWriter::write(unsigned char* samples, size_t bytes) {
    if (!out_) return false;
    if (bytesPerSample_ == 1) {
        for (size_t i = 0; i < bytes; i++) samples[i] ^= 0x80;   // signed to offset binary
    }
    if (fwrite(samples, 1, bytes, out_) != bytes) fail();
    dataBytes_ += bytes;
    return ok_;
}

bool WavWriter::close() {
    if (!out_) return false;
    const uint32_t dataBytes = dataBytes_ > kMaxRiffData ? kMaxRiffData : static_cast<uint32_t>(dataBytes_);
    if ((dataBytes_ & 1) && fputc(0, out_) == EOF) fail();
    if (fseek(out_, 0, SEEK_SET) != 0 || !writeHeader(dataBytes)) fail();
    if (fclose(out_) != 0) fail();
    out_ = nullptr;
    return ok_;
}

RawWriter::~RawWriter() {
    if (out_) fclose(out_);
}

bool RawWriter::open(const std::string& path) {
    ok_ = true;
    error_ = 0;
    out_ = fopen(path.c_str(), "wb");
    if (!out_) fail();
    return ok_;
}

void RawWriter::fail() { keepFirstError(&ok_, &error_); }

bool RawWriter::write(const unsigned char* bytes, size_t count) {
    if (!out_ || fwrite(bytes, 1, count, out_) != count) fail();
    return ok_;
}

bool RawWriter::close() {
    if (!out_) return false;
    if (fclose(out_) != 0) fail();
    out_ = nullptr;
    return ok_;
}

}  // namespace zorvtool
