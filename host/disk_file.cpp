// Implements the file layer's device calls on a POSIX descriptor, with -1 standing for closed.
// Opening stores the descriptor only after every check has passed, and reads and seeks are refused
// without one. The macro must precede every system header, or off_t may stay 32 bits wide.
#define _FILE_OFFSET_BITS 64

#include "disk_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvhost {

namespace {

// Lengths are 32-bit and all ones means "unknown": larger files are read as
// far as a 32-bit position reaches.
const unsigned long long kLargestLength = 0xFFFFFFFEull;

int openFailure(int error) {
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return ZORV_ERR_FILE_NOTFOUND;
    if (error == EACCES || error == EPERM) return ZORV_ERR_HTTP_ACCESS;
    return ZORV_ERR_FILE_BAD;
}

}  // namespace

DiskFile::DiskFile() : fd_(-1) {}

DiskFile::~DiskFile() {
    if (fd_ >= 0) ::close(fd_);
}

int DiskFile::reallyOpen(const char* path, unsigned int* lengthOut) {
    if (!path || !lengthOut) return ZORV_ERR_INVALID_PARAM;
    // Opening again would otherwise leak the earlier descriptor.
    if (fd_ >= 0) reallyClose();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return openFailure(errno);
    struct stat info;
    // A directory opens read-only without error, so it has to be turned away here.
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return ZORV_ERR_FILE_NOTFOUND;
    }
    // A 5 GiB file is reported as 4294967294 bytes, one below the unknown marker.
    unsigned long long size = static_cast<unsigned long long>(info.st_size);
    *lengthOut = static_cast<unsigned int>(size > kLargestLength ? kLargestLength : size);
    fd_ = fd;
    return ZORV_OK;
}

int DiskFile::reallyClose() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return ZORV_OK;
}

int DiskFile::reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (fd_ < 0 || !destination || !bytesRead) return ZORV_ERR_INVALID_PARAM;
    unsigned char* out = static_cast<unsigned char*>(destination);
    unsigned int got = 0;
    // One read may deliver less than asked, so this repeats until the request is full. With 30
    // bytes left and 100 asked, the caller gets a count of 30 together with the end-of-file
    // result.
    while (got < bytes) {
        ssize_t n = ::read(fd_, out + got, bytes - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; nothing is lost by retrying.
            if (errno == EINTR) continue;
            *bytesRead = got;
            return ZORV_ERR_FILE_BAD;
        }
        if (n == 0) {
            *bytesRead = got;
            return ZORV_ERR_FILE_EOF;
        }
        got += static_cast<unsigned int>(n);
    }
    *bytesRead = got;
    return ZORV_OK;
}

int DiskFile::reallySeek(unsigned int devicePosition) {
    if (fd_ < 0) return ZORV_ERR_INVALID_PARAM;
    if (lseek(fd_, static_cast<off_t>(devicePosition), SEEK_SET) == static_cast<off_t>(-1)) return ZORV_ERR_FILE_BAD;
    return ZORV_OK;
}

}  // namespace zorvhost
