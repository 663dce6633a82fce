/*
 * Serves device reads from a caller's buffer by copying from a current position that reads advance
 * and seeks replace. Opening rewinds to the start, and reads and seeks fail until then.
 */
#include "memory_file.h"

#include <cstring>

namespace zorvhost {

// Null contents force the size to zero, so reads never touch the pointer.
MemoryFile::MemoryFile(const void* contents, unsigned int size, bool isSeekable, bool knownLength)
    : data_(static_cast<const unsigned char*>(contents)), size_(contents ? size : 0), knownLength_(knownLength),
      maxChunk_(0), devicePosition_(0), open_(false) {
    if (!isSeekable) seekable = 0;
}

int MemoryFile::reallyOpen(const char*, unsigned int* lengthOut) {
    if (!lengthOut) return ZORV_ERR_INVALID_PARAM;
    devicePosition_ = 0;
    open_ = true;
    *lengthOut = knownLength_ ? size_ : ZORV::File::kUnknownLength;
    return ZORV_OK;
}

int MemoryFile::reallyClose() {
    open_ = false;
    return ZORV_OK;
}

int MemoryFile::reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!open_ || !destination || !bytesRead) return ZORV_ERR_INVALID_PARAM;
    // The comparison comes first because a seek may leave the position past the end, where the
    // subtraction would wrap.
    unsigned int left = devicePosition_ < size_ ? size_ - devicePosition_ : 0;
    if (left == 0) return bytes == 0 ? ZORV_OK : ZORV_ERR_FILE_EOF;
    unsigned int n = bytes < left ? bytes : left;
    // A shortened read still succeeds: 100 bytes with a limit of 60 arrive as 60, then 40, and
    // only the next read reports the end.
    if (maxChunk_ != 0 && n > maxChunk_) n = maxChunk_;
    std::memcpy(destination, data_ + devicePosition_, n);
    devicePosition_ += n;
    *bytesRead = n;
    return ZORV_OK;
}

int MemoryFile::reallySeek(unsigned int devicePosition) {
    if (!open_) return ZORV_ERR_INVALID_PARAM;
    // Seeking to the current position moves nothing, so it succeeds even here.
    if (!seekable) return devicePosition == devicePosition_ ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK;
    // Like a disk file: a position past the end is kept, and reads there
    // find the end of the data.
    devicePosition_ = devicePosition;
    return ZORV_OK;
}

}  // namespace zorvhost
