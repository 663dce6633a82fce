// A file over bytes in memory (not copied: the caller keeps them alive while
// the file is open). Seekable or not by a constructor flag; an optional
// limit per device read gives the short reads a network or pipe would.
#pragma once

#include "file/file.h"

namespace zorvhost {

class MemoryFile : public ZORV::File {
public:
    // `knownLength` false reports an unknown length (all ones), like a stream.
    MemoryFile(const void* data, unsigned int size, bool isSeekable = true, bool knownLength = true);
    ~MemoryFile() override = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // At most this many bytes per reallyRead; 0 for no limit.
    void setMaxChunk(unsigned int bytes) { maxChunk_ = bytes; }

    int reallyOpen(const char* path, unsigned int* lengthOut) override;
    int reallyClose() override;
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override;
    int reallySeek(unsigned int devicePosition) override;

    unsigned int devicePosition() const { return devicePosition_; }

private:
    const unsigned char* data_;
    unsigned int size_;
    bool knownLength_;
    unsigned int maxChunk_;
    unsigned int devicePosition_;
    bool open_;
};

}  // namespace zorvhost
