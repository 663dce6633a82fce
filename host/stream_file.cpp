/*
 * Reads a descriptor strictly forwards, in a way that another thread can interrupt. reallyOpen
 * takes the given descriptor or opens the path, then makes an eventfd and sets wake as the hook.
 * reallyRead polls both descriptors, so a write to the eventfd ends its wait. devicePosition_
 * counts the bytes delivered since the open.
 */
#include "stream_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zorvhost {

StreamFile::StreamFile(int fd, bool ownsDescriptor)
    : fd_(fd), wakeFd_(-1), owns_(ownsDescriptor), givenDescriptor_(fd >= 0), devicePosition_(0) {
    seekable = 0;
}

StreamFile::~StreamFile() {
    if (fd_ >= 0 && owns_) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Once woken, the descriptor stays readable: every later read ends at once.
void StreamFile::wake(ZORV::File* file) {
    StreamFile* self = static_cast<StreamFile*>(file);
    uint64_t one = 1;
    if (self->wakeFd_ >= 0 && ::write(self->wakeFd_, &one, sizeof(one)) < 0) {
        // A counter that cannot take more has been woken already.
    }
}

int StreamFile::reallyOpen(const char* path, unsigned int* lengthOut) {
    if (!lengthOut) return ZORV_ERR_INVALID_PARAM;
    // A descriptor given to the constructor serves until reallyClose sets fd_ to -1. This test
    // then keeps the path from taking its place, and another open returns ZORV_ERR_FILE_NOTFOUND.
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
    // A new eventfd starts at zero, so a wake from an earlier open does not end the reads of this
    // one.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return ZORV_ERR_MEMORY;
    // Unbuffered, the layer never waits on the descriptor for a fill.
    setWakeHook(&StreamFile::wake);
    devicePosition_ = 0;
    *lengthOut = ZORV::File::kUnknownLength;
    return ZORV_OK;
}

int StreamFile::reallyClose() {
    if (fd_ >= 0 && owns_) ::close(fd_);
    fd_ = -1;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    return ZORV_OK;
}

int StreamFile::reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (fd_ < 0 || !destination || !bytesRead) return ZORV_ERR_INVALID_PARAM;
    if (bytes == 0) return ZORV_OK;
    for (;;) {
        pollfd waitFor[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(waitFor, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ZORV_ERR_FILE_BAD;
        }
        // Tested before the data, so a woken read ends even when bytes are waiting.
        if (waitFor[1].revents != 0) return ZORV_ERR_FILE_EOF;
        ssize_t n = ::read(fd_, destination, bytes);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ZORV_ERR_FILE_BAD;
        }
        if (n == 0) return ZORV_ERR_FILE_EOF;
        *bytesRead = static_cast<unsigned int>(n);
        // With 4096 bytes asked and 100 in the pipe, a first read delivers 100 and moves the
        // position from 0 to 100; reallySeek(100) then succeeds and reallySeek(0) fails.
        devicePosition_ += static_cast<unsigned int>(n);
        return ZORV_OK;
    }
}

int StreamFile::reallySeek(unsigned int devicePosition) {
    return devicePosition == devicePosition_ ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK;
}

}  // namespace zorvhost
