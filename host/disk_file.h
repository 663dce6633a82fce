// A seekable file on disk, over plain POSIX open/read/lseek. Its length is
// the size the system reports when it is opened.
#pragma once

#include "file/file.h"

namespace zorvhost {

class DiskFile : public ZORV::File {
public:
    DiskFile();
    ~DiskFile() override;
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    int reallyOpen(const char* path, unsigned int* lengthOut) override;
    int reallyClose() override;
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override;
    int reallySeek(unsigned int devicePosition) override;

    int descriptor() const { return fd_; }

private:
    int fd_;
};

}  // namespace zorvhost
