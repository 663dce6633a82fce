/*
 * Buffers sound bytes on their way to a descriptor and puts a RIFF/WAVE header in front of them.
 * WavWriter sends the header first, then the samples through OutputFile, and on a regular file
 * goes back at the end to write the final sizes. OutputFile keeps two counts, the bytes handed to
 * it and the bytes the system took; after a failed write the second one decides how much of the
 * file can be kept. The urgent path reuses the buffer and the fixed header array, so it allocates
 * nothing.
 */
#include "wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvtool {

namespace {

const uint16_t kFormatPcm = 1;
const uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM, after the 2-byte format code it repeats.
const unsigned char kPcmSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint32_t kFrontCentre = 0x4;

// Appends header fields in little-endian order whatever the host's order is: put32 of 44100
// (0xAC44) stores 44 AC 00 00. Nothing checks the bounds, so the target array must hold the
// largest header, which is 68 bytes.
class HeaderBytes {
public:
    explicit HeaderBytes(unsigned char* out) : out_(out) {}
    void put16(uint16_t value) {
        out_[size_++] = static_cast<unsigned char>(value);
        out_[size_++] = static_cast<unsigned char>(value >> 8);
    }
    void put32(uint32_t value) {
        for (int i = 0; i < 4; i++) out_[size_++] = static_cast<unsigned char>(value >> (8 * i));
    }
    void putText(const char* text) {
        for (int i = 0; i < 4; i++) out_[size_++] = static_cast<unsigned char>(text[i]);
    }
    void putBytes(const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; i++) out_[size_++] = bytes[i];
    }
    size_t size() const { return size_; }

private:
    unsigned char* out_;
    size_t size_ = 0;
};

}  // namespace

// Sets the lowest `channels` bits: 2 gives 0x3 and 6 gives 0x3F. Mono is apart because the same
// rule would give front left. From 32 channels on, the shift would be undefined for a 32-bit
// value.
uint32_t defaultChannelMask(int channels) {
    if (channels == 1) return kFrontCentre;
    if (channels >= 32) return 0xFFFFFFFFu;
    return (1u << channels) - 1;
}

bool namesStandardOutput(const std::string& path) {
    if (path == "-") return true;
    // Comparing device and inode also catches a path to the very file that standard output was
    // redirected to. A path that does not exist yet fails stat and counts as different.
    struct stat named, standard;
    return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &standard) == 0 && named.st_dev == standard.st_dev &&
           named.st_ino == standard.st_ino;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::open(const std::string& path) {
    close();
    ok_ = true;
    error_ = 0;
    bytes_ = 0;
    reached_ = 0;
    buffered_ = 0;
    // Allocated here at full size, so that later writes and the signal handler work in existing
    // memory.
    buffer_.assign(kWriteBytes, 0);
    standardOutput_ = path == "-";
    fd_ = standardOutput_ ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        fail(errno);
        return false;
    }
    struct stat info;
    // Only a regular file counts as seekable, so standard output redirected to one does too, while
    // pipes and terminals do not.
    seekable_ = fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && lseek(fd_, 0, SEEK_CUR) >= 0;
    return true;
}

void OutputFile::fail(int errorNumber) {
    // The first error is kept, since it names the cause and later failures tend to follow from it.
    if (ok_) error_ = errorNumber;
    ok_ = false;
}

bool OutputFile::writeAll(const unsigned char* bytes, size_t count) {
    while (count) {
        const ssize_t n = ::write(fd_, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        // A result of zero is treated as an I/O error, because retrying it could loop forever.
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
        // Counted after each partial write, so the total is right even when a later piece fails.
        reached_ = reached_ + static_cast<uint64_t>(n);
    }
    return true;
}

// Small pieces gather in the buffer. With 65000 bytes buffered, 1000 more do not fit in 65536, so
// the buffer is flushed and the 1000 start it anew; a piece as large as the whole buffer skips the
// copy.
bool OutputFile::write(const unsigned char* bytes, size_t count) {
    if (fd_ < 0 || !ok_) return false;
    bytes_ += count;
    if (buffered_ + count <= buffer_.size()) {
        memcpy(buffer_.data() + buffered_, bytes, count);
        buffered_ += count;
        if (buffered_ == buffer_.size()) return flush();
        return true;
    }
    if (!flush()) return false;
    if (count >= buffer_.size()) return writeAll(bytes, count);
    memcpy(buffer_.data(), bytes, count);
    buffered_ = count;
    return true;
}

// The returned pointer holds only until the next write or flush, and the bytes put there count for
// nothing until commit.
unsigned char* OutputFile::space(size_t count) {
    if (fd_ < 0 || !ok_ || count > buffer_.size()) return nullptr;
    if (buffered_ + count > buffer_.size() && !flush()) return nullptr;
    return buffer_.data() + buffered_;
}

bool OutputFile::commit(size_t count) {
    if (fd_ < 0 || !ok_ || buffered_ + count > buffer_.size()) return false;
    bytes_ += count;
    buffered_ += count;
    return buffered_ == buffer_.size() ? flush() : true;
}

bool OutputFile::flush() {
    if (fd_ < 0) return false;
    const size_t count = buffered_;
    // Emptied before the write, so that the second flush in close does not send the same bytes
    // again after a failure. Testing ok_ at the end makes an empty flush still report an earlier
    // failure.
    buffered_ = 0;
    return (count == 0 || writeAll(buffer_.data(), count)) && ok_;
}

void OutputFile::flushNow() {
    if (fd_ < 0 || !ok_) return;
    const size_t count = buffered_;
    buffered_ = 0;
    writeAll(buffer_.data(), count);
}

// pwrite leaves the file position and both byte counts alone. Earlier failures do not stop it, so
// a header can be corrected after a full disk, but the result is then still false.
bool OutputFile::rewrite(uint64_t offset, const unsigned char* bytes, size_t count) {
    if (fd_ < 0 || !seekable_) return false;
    while (count) {
        const ssize_t n = ::pwrite(fd_, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<size_t>(n);
    }
    return ok_;
}

bool OutputFile::truncate(uint64_t size) {
    if (fd_ < 0 || !seekable_) return false;
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    if (reached_ > size) reached_ = size;
    return true;
}

bool OutputFile::close() {
    // A repeated close, such as the destructor's, returns the earlier result and does nothing
    // else.
    if (fd_ < 0) return ok_;
    flush();
    if (!standardOutput_ && ::close(fd_) != 0) fail(errno);
    fd_ = -1;
    return ok_;
}

// For a 44-byte header the limit is 0xFFFFFFFF - 36 = 0xFFFFFFDB, made even as 0xFFFFFFDA.
uint32_t WavHeader::largestData(size_t headerBytes) {
    // RIFF size = header after its first 8 bytes + data + pad, in 32 bits;
    // the data stays even so that no pad byte is needed at the limit.
    return static_cast<uint32_t>((0xFFFFFFFFull - (headerBytes - 8)) & ~1ull);
}

WavHeader::WavHeader(int channels, int sampleRate, int bytesPerSample)
    : channels_(channels), sampleRate_(sampleRate), bytesPerSample_(bytesPerSample) {
    // Built at once so that size() is valid before any data size is known.
    build(0);
}

// The header's length depends on the format alone, so a rebuilt one covers the old one exactly and
// moves no samples. 16-bit stereo takes 12 + 8 + 16 + 8 = 44 bytes, and 1000 data bytes give a
// RIFF size of 1036. An odd data size adds one for the pad byte to the RIFF size but not to the
// data field.
void WavHeader::build(uint64_t dataBytes) {
    const bool extensible = channels_ > 2 || bytesPerSample_ > 2;
    const uint16_t blockAlign = static_cast<uint16_t>(channels_ * bytesPerSample_);
    const uint16_t bits = static_cast<uint16_t>(bytesPerSample_ * 8);
    const uint32_t fmtBytes = extensible ? 40 : 16;
    const size_t headerBytes = 12 + 8 + fmtBytes + 8;
    uint32_t riffBytes = 0xFFFFFFFFu, dataField = 0xFFFFFFFFu;
    if (dataBytes != kStreaming) {
        const uint64_t largest = largestData(headerBytes);
        dataField = static_cast<uint32_t>(dataBytes > largest ? largest : dataBytes);
        riffBytes = static_cast<uint32_t>(headerBytes - 8 + dataField + (dataField & 1));
    }
    HeaderBytes h(bytes_);
    h.putText("RIFF");
    h.put32(riffBytes);
    h.putText("WAVE");
    h.putText("fmt ");
    h.put32(fmtBytes);
    h.put16(extensible ? kFormatExtensible : kFormatPcm);
    h.put16(static_cast<uint16_t>(channels_));
    h.put32(static_cast<uint32_t>(sampleRate_));
    h.put32(static_cast<uint32_t>(sampleRate_) * blockAlign);
    h.put16(blockAlign);
    h.put16(bits);
    if (extensible) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of subtype.
        h.put16(22);
        h.put16(bits);   // valid bits
        h.put32(defaultChannelMask(channels_));
        h.put16(kFormatPcm);
        h.putBytes(kPcmSubtypeTail, sizeof(kPcmSubtypeTail));
    }
    h.putText("data");
    h.put32(dataField);
    size_ = h.size();
}

WavWriter::WavWriter(int channels, int sampleRate, int bytesPerSample)
    : header_(channels, sampleRate, bytesPerSample),
      bytesPerSample_(bytesPerSample),
      frameBytes_(static_cast<unsigned int>(channels * bytesPerSample)) {}

bool WavWriter::open(const std::string& path, uint64_t promisedData) {
    if (!output_.open(path)) return false;
    // A seekable file starts with zero sizes and gets the real ones later, so it makes no promise
    // that could be broken.
    promised_ = output_.seekable() ? kUnknownData : promisedData;
    header_.build(output_.seekable() ? 0 : promised_ == kUnknownData ? WavHeader::kStreaming : promised_);
    return output_.write(header_.bytes(), header_.size());
}

bool WavWriter::write(unsigned char* samples, size_t bytes) {
    if (bytesPerSample_ == 1) {
        // Flipping the top bit maps -128 to 0, 0 to 128 and 127 to 255. Passing the same buffer
        // twice would undo it.
        for (size_t i = 0; i < bytes; i++) samples[i] ^= 0x80;   // signed to offset binary
    }
    return output_.write(samples, bytes);
}

bool WavWriter::close() {
    if (!output_.isOpen()) return false;
    // Taken before the pad byte is written, because that byte is counted by the output as well.
    const uint64_t data = dataBytes();
    static const unsigned char kPad = 0;
    if (data & 1) output_.write(&kPad, 1);
    kept_ = data;
    if (output_.flush()) {
        if (output_.seekable()) {
            header_.build(data);
            output_.rewrite(0, header_.bytes(), header_.size());
        }
    } else {
        keepWholeFramesThatReached();
    }
    return output_.close();
}

// With a 44-byte header, 4-byte frames and 1047 bytes reached, 1003 data bytes become 1000 and the
// file is cut to 1044. For 8-bit mono with 1045 reached, the 1001 data bytes leave no room for a
// pad, so one frame is given up and 1000 stay.
void WavWriter::keepWholeFramesThatReached() {
    const uint64_t reached = output_.reached();
    kept_ = reached > header_.size() ? wholeFrames(reached - header_.size(), frameBytes_) : 0;
    if (!output_.seekable() || reached < header_.size()) return;
    // The pad byte of an odd size must fit in what reached the file: the
    // disk may have no room for one more byte.
    if ((kept_ & 1) && header_.size() + kept_ + 1 > reached) kept_ -= frameBytes_;
    if (!output_.truncate(header_.size() + kept_ + (kept_ & 1))) return;
    if (kept_ & 1) {
        static const unsigned char kPad = 0;
        // This position may still hold the start of a dropped frame, so it is overwritten with
        // zero.
        output_.rewrite(header_.size() + kept_, &kPad, 1);
    }
    header_.build(kept_);
    output_.rewrite(0, header_.bytes(), header_.size());
}

void WavWriter::finishNow() {
    output_.flushNow();
    if (!output_.seekable()) return;
    const uint64_t data = dataBytes();
    static const unsigned char kPad = 0;
    // bytes() is the end of the file once everything is flushed. Writing the pad there directly
    // avoids the buffer and leaves dataBytes unchanged.
    if (data & 1) output_.rewrite(output_.bytes(), &kPad, 1);
    header_.build(data);
    output_.rewrite(0, header_.bytes(), header_.size());
}

}  // namespace zorvtool
