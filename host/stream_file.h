// A file that cannot seek, over any file descriptor: a pipe, a FIFO, standard
// input. Its length is unknown (all ones) until the layer finds the end.
#pragma once

#include "file/file.h"

namespace zorvhost {

class StreamFile : public ZORV::File {
public:
    // Reads from `fd` (closed by reallyClose when `ownsDescriptor`). With no
    // descriptor (-1) reallyOpen opens the name instead; "-" is standard input.
    explicit StreamFile(int fd = -1, bool ownsDescriptor = false);
    ~StreamFile() override;
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    int reallyOpen(const char* path, unsigned int* lengthOut) override;
    int reallyClose() override;
    // Waits for data like a pipe does, but gives up with the end of data once
    // the file layer wakes it (a close, a shutdown), so that close never
    // waits on a silent writer.
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override;
    // Succeeds only for the position the stream already stands at.
    int reallySeek(unsigned int devicePosition) override;

    unsigned int devicePosition() const { return devicePosition_; }

private:
    static void wake(ZORV::File* file);

    int fd_;
    int wakeFd_;
    bool owns_;
    bool givenDescriptor_;
    unsigned int devicePosition_;
};

}  // namespace zorvhost
