/*
 * Feeds the file layer from a descriptor that is read forward only. reallyOpen settles which
 * descriptor to use, reallyRead waits on it in short slices and counts the bytes delivered, and
 * reallySeek compares its target with that count.
 */
#include "stream_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zorvhost {

namespace {
// How often a waiting read looks at the closing flag.
const int kPollSliceMs = 20;
}  // namespace

StreamFile::StreamFile(int fd, bool ownsDescriptor)
    : fd_(fd), owns_(ownsDescriptor), givenDescriptor_(fd >= 0), devicePosition_(0) {
    seekable = 0;
}

StreamFile::~StreamFile() {
    if (fd_ >= 0 && owns_) ::close(fd_);
}

int StreamFile::reallyOpen(const char* path, unsigned int* lengthOut) {
    if (!lengthOut) return ZORV_ERR_INVALID_PARAM;
    // A descriptor given at construction is not replaced by a path: once reallyClose has set it to
    // -1, opening again yields ZORV_ERR_FILE_NOTFOUND.
    if (!givenDescriptor_ && fd_ < 0) {
        if (!path) return ZORV_ERR_INVALID_PARAM;
        if (std::strcmp(path, "-") == 0) {
            fd_ = 0;
            owns_ = false;
        } else {
            fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return errno == ENOENT ? ZORV_ERR_FILE_NOTFOUND : ZORV_ERR_FILE_BAD;
            owns_ = true;
        }
    }
    if (fd_ < 0) return ZORV_ERR_FILE_NOTFOUND;
    devicePosition_ = 0;
    *lengthOut = ZORV::File::kUnknownLength;
    return ZORV_OK;
}

int StreamFile::reallyClose() {
    if (fd_ >= 0 && owns_) ::close(fd_);
    // Keeps the destructor from closing the same descriptor number a second time.
    fd_ = -1;
    return ZORV_OK;
}

int StreamFile::reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (fd_ < 0 || !destination || !bytesRead) return ZORV_ERR_INVALID_PARAM;
    if (bytes == 0) return ZORV_OK;
    for (;;) {
        if (closing.load()) return ZORV_ERR_FILE_EOF;
        pollfd waitFor = {fd_, POLLIN, 0};
        int ready = ::poll(&waitFor, 1, kPollSliceMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ZORV_ERR_FILE_BAD;
        }
        if (ready == 0) continue;
        // Readiness may mean only that the writer hung up; read then returns 0, the end of data.
        // Fewer bytes than asked for still count as success.
        ssize_t n = ::read(fd_, destination, bytes);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ZORV_ERR_FILE_BAD;
        }
        if (n == 0) return ZORV_ERR_FILE_EOF;
        *bytesRead = static_cast<unsigned int>(n);
        devicePosition_ += static_cast<unsigned int>(n);
        return ZORV_OK;
    }
}

int StreamFile::reallySeek(unsigned int devicePosition) {
    // After reads of 512 and 100 bytes the count is 612: a seek to 612 succeeds, one to 0 is
    // refused.
    return devicePosition == devicePosition_ ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK;
}

}  // namespace zorvhost
