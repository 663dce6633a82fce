// The trust anchor read on a thread of its own, the caller waiting at most
// until its deadline.
#include "os_misc/trust_anchor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/zorv_base.h"
#include "os_misc/background_thread.h"
#include "os_misc/os_calls.h"
#include "base/thread_checker.h"

namespace ZORV {
namespace os {

namespace {

// A system's whole store is well below this; more is not an anchor.
const unsigned int kLargestAnchor = 16u << 20;
const unsigned int kFirstCapacity = 16384;

// One reading, shared by the caller and the thread; whichever lets go last
// frees it. On the C heap, not in the memory pool: a thread whose caller
// gave up may still finish after the host has shut the library's pool down.
struct AnchorRead {
    std::atomic<int> holders;
    int signal;             // eventfd the thread writes to when it is done
    int status;             // 0 or 53
    char* text;             // the bytes read, until the caller takes them
    unsigned int length;
    unsigned int capacity;  // of text, its terminator included
    char path[1];           // the path, terminated; allocated to its length
};

void letGo(AnchorRead* reading) {
    ZORV_HAPPENS_BEFORE(&reading->holders);
    if (reading->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ZORV_HAPPENS_AFTER(&reading->holders);
    free(reading->text);
    calls().close(reading->signal);
    free(reading);
}

bool makeRoom(AnchorRead* reading, unsigned int wanted) {
    if (reading->length + wanted < reading->capacity) return true;
    unsigned int capacity = reading->capacity ? reading->capacity : kFirstCapacity;
    while (capacity <= reading->length + wanted) capacity *= 2;
    char* grown = static_cast<char*>(realloc(reading->text, capacity));
    if (!grown) return false;
    reading->text = grown;
    reading->capacity = capacity;
    return true;
}

// Appends the whole of an open regular file; false when it cannot be read
// or the anchor grows too large.
bool appendFile(AnchorRead* reading, int descriptor) {
    for (;;) {
        const unsigned int piece = 16384;
        if (!makeRoom(reading, piece)) return false;
        ssize_t got = calls().read(descriptor, reading->text + reading->length, piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        reading->length += static_cast<unsigned int>(got);
        if (reading->length > kLargestAnchor) return false;
    }
    // A file whose last certificate lacks its line end still ends there.
    if (!makeRoom(reading, 1)) return false;
    reading->text[reading->length++] = '\n';
    return true;
}

// Opens `path` only when it is a regular file, without waiting for a
// writer should it have become a FIFO since: -1 for anything else.
int openRegularFile(const char* path) {
    struct stat info;
    if (calls().stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    int descriptor = calls().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (calls().fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        calls().close(descriptor);
        return -1;
    }
    return descriptor;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight hex digits, a dot and a decimal number: a certificate's name in a
// hashed directory (CRLs have an "r" before the number and are not taken).
bool isHashedName(const char* name) {
    for (int i = 0; i < 8; i++) {
        if (!isHexDigit(name[i])) return false;
    }
    if (name[8] != '.' || name[9] < '0' || name[9] > '9') return false;
    for (const char* c = name + 10; *c; c++) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

int readDirectory(AnchorRead* reading) {
    DIR* directory = calls().opendir(reading->path);
    if (!directory) return ZORV_ERR_NET_TLS_CERTIFICATE;
    const size_t base = strlen(reading->path);
    char* entryPath = static_cast<char*>(malloc(base + 2 + 256));
    int rc = entryPath ? ZORV_OK : ZORV_ERR_NET_TLS_CERTIFICATE;
    while (rc == ZORV_OK) {
        dirent64* entry = calls().readdir(directory);
        if (!entry) break;
        if (!isHashedName(entry->d_name) || strlen(entry->d_name) > 255) continue;
        memcpy(entryPath, reading->path, base);
        entryPath[base] = '/';
        strcpy(entryPath + base + 1, entry->d_name);
        int descriptor = openRegularFile(entryPath);
        if (descriptor < 0) continue;
        if (!appendFile(reading, descriptor)) rc = ZORV_ERR_NET_TLS_CERTIFICATE;
        calls().close(descriptor);
    }
    free(entryPath);
    calls().closedir(directory);
    return rc;
}

int readAnchor(AnchorRead* reading) {
    struct stat info;
    if (calls().stat(reading->path, &info) != 0) return ZORV_ERR_NET_TLS_CERTIFICATE;
    if (S_ISDIR(info.st_mode)) return readDirectory(reading);
    int descriptor = openRegularFile(reading->path);
    if (descriptor < 0) return ZORV_ERR_NET_TLS_CERTIFICATE;
    bool read = appendFile(reading, descriptor);
    calls().close(descriptor);
    return read ? ZORV_OK : ZORV_ERR_NET_TLS_CERTIFICATE;
}

void* runReading(void* argument) {
    AnchorRead* reading = static_cast<AnchorRead*>(argument);
    reading->status = readAnchor(reading);
    if (reading->status == ZORV_OK && makeRoom(reading, 1)) reading->text[reading->length] = '\0';
    else reading->status = ZORV_ERR_NET_TLS_CERTIFICATE;
    // Everything read is in place before the caller learns of it through the
    // descriptor, an ordering the thread checker cannot see by itself.
    ZORV_HAPPENS_BEFORE(&reading->signal);
    uint64_t one = 1;
    ssize_t written = calls().write(reading->signal, &one, sizeof(one));
    (void)written;
    letGo(reading);
    return nullptr;
}

AnchorRead* newReading(const char* path) {
    size_t length = strlen(path);
    AnchorRead* reading = static_cast<AnchorRead*>(malloc(sizeof(AnchorRead) + length));
    if (!reading) return nullptr;
    reading->signal = calls().eventfd(0, EFD_CLOEXEC);
    if (reading->signal < 0) {
        free(reading);
        return nullptr;
    }
    new (&reading->holders) std::atomic<int>(2);
    reading->status = ZORV_ERR_NET_TLS_CERTIFICATE;
    reading->text = nullptr;
    reading->length = 0;
    reading->capacity = 0;
    memcpy(reading->path, path, length + 1);
    return reading;
}

}  // namespace

int readTrustAnchor(const char* path, unsigned int deadline, bool bounded, char** text, unsigned int* length) {
    *text = nullptr;
    *length = 0;
    AnchorRead* reading = newReading(path);
    if (!reading) return ZORV_ERR_MEMORY;
    if (!startBackgroundThread(&runReading, reading)) {
        reading->holders.store(1);
        letGo(reading);
        return ZORV_ERR_MEMORY;
    }
    bool done = waitForSignal(reading->signal, deadline, bounded);
    if (done) ZORV_HAPPENS_AFTER(&reading->signal);
    int rc = ZORV_ERR_NET_TLS_CERTIFICATE;
    if (done && reading->status == ZORV_OK) {
        *text = reading->text;
        *length = reading->length;
        reading->text = nullptr;
        rc = ZORV_OK;
    }
    letGo(reading);
    return rc;
}

void freeTrustAnchor(char* text) { free(text); }

}  // namespace os
}  // namespace ZORV
