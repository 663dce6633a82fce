// Definitions every subsystem shares: the export marker, result codes, the
// layout checks, the intrusive list node and the host's global record.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZORV_EXPORT __attribute__((visibility("default")))
// A member of an exported class that stays inside the library: its helpers.
#define ZORV_LOCAL __attribute__((visibility("hidden")))

// Checks one field of a record shared with the host. offsetof on classes with
// a virtual table is conditionally supported; g++ and clang support it, and
// the warning it gives is switched off around each check, so that a host's
// build with warnings on stays quiet.
#define ZORV_ASSERT_SIZE(T, n) static_assert(sizeof(T) == (n), #T " must be " #n " bytes")
#define ZORV_ASSERT_OFFSET(T, field, off)                                                    \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
    static_assert(offsetof(T, field) == (off), #T "::" #field " must be at offset " #off);   \
    _Pragma("GCC diagnostic pop")

// Result codes shared by the whole library.
enum ZORV_RESULT : int {
    ZORV_OK = 0,
    ZORV_ERR_CDDA_NODEVICES = 4,      // the CD device directory cannot be listed
    ZORV_ERR_CDDA_INVALID_DEVICE = 5, // no such CD device
    ZORV_ERR_CDDA_NOAUDIO = 6,        // the disc has no audio tracks
    ZORV_ERR_CDDA_NODISC = 8,         // no disc ready in the drive
    ZORV_ERR_CDDA_READ = 9,           // a CD device operation failed
    ZORV_ERR_FILE_BAD = 19,           // no sound data; position beyond the end; system read/seek error
    ZORV_ERR_FILE_COULDNOTSEEK = 20,  // the position cannot be reached
    ZORV_ERR_FILE_EOF = 21,           // end of data
    ZORV_ERR_FILE_NOTFOUND = 22,      // file not found (also HTTP 404, a missing library)
    ZORV_ERR_FORMAT = 24,             // unsupported or malformed format
    ZORV_ERR_HTTP = 25,               // HTTP failure
    ZORV_ERR_HTTP_ACCESS = 26,        // access refused
    ZORV_ERR_HTTP_PROXY_AUTH = 27,    // proxy authentication required
    ZORV_ERR_HTTP_SERVER_ERROR = 28,  // server error
    ZORV_ERR_HTTP_TIMEOUT = 29,       // server time-out
    ZORV_ERR_UNSUPPORTED = 32,        // unsupported protocol
    ZORV_ERR_INVALID_PARAM = 36,      // invalid argument
    ZORV_ERR_MEMORY = 40,             // out of memory, or a system resource was not available
    ZORV_ERR_NET_CONNECT = 48,        // network connection not made in time
    ZORV_ERR_NET_SOCKET_ERROR = 49,   // network send or receive failure
    ZORV_ERR_NET_URL = 50,            // host name not found
    ZORV_ERR_NET_TLS_UNAVAILABLE = 51,  // no usable OpenSSL 3 on this machine: https cannot be opened
    ZORV_ERR_NET_TLS_HANDSHAKE = 52,    // the server did not complete a TLS 1.2 or later handshake
    ZORV_ERR_NET_TLS_CERTIFICATE = 53,  // the server's certificate is not trusted, not valid now, or not
                                        // for the host of the URL
    ZORV_ERR_HTTP_DOWNGRADE = 54,       // a redirect from https to plain http was refused
    ZORV_ERR_NET_REFUSED = 55,          // the server refused the connection
    ZORV_ERR_NET_LOOKUP_TIMEOUT = 56,   // the host name lookup did not end in time
    ZORV_ERR_NET_PLAYLIST = 57,         // a playlist with no entry that opens, or a segment playlist
    ZORV_ERR_FILE_SHUTDOWN = 58,        // the file layer was shut down while the file was open: close it
    ZORV_ERR_TAGNOTFOUND = 67,        // no such tag, or no tags
};

namespace ZORV {

class MemPool;

// Intrusive circular doubly linked list node. Base of the codec description,
// files, file threads and tags; a lone node points to itself both ways.
class ZORV_EXPORT LinkedListNode {
public:
    LinkedListNode() : next(this), prev(this), data(nullptr), priority(-1) {}
    virtual ~LinkedListNode() {}

    // Makes the node a lone node again (after it was unlinked).
    void initNode() { next = this; prev = this; data = nullptr; priority = -1; }
    bool isLone() const { return next == this; }
    // Links this lone node directly after `node`.
    void insertAfter(LinkedListNode* node) {
        next = node->next; prev = node; node->next->prev = this; node->next = this;
    }
    // Links this lone node directly before `node` (at the end of a list headed by `node`).
    void insertBefore(LinkedListNode* node) {
        prev = node->prev; next = node; node->prev->next = this; node->prev = this;
    }
    // Takes the node out of its list and makes it lone.
    void unlink() { prev->next = next; next->prev = prev; initNode(); }

    LinkedListNode* next;
    LinkedListNode* prev;
    void* data;
    int priority;   // -1 when constructed; not read by this library
};
ZORV_ASSERT_SIZE(LinkedListNode, 20);
ZORV_ASSERT_OFFSET(LinkedListNode, next, 4);
ZORV_ASSERT_OFFSET(LinkedListNode, prev, 8);
ZORV_ASSERT_OFFSET(LinkedListNode, data, 12);
ZORV_ASSERT_OFFSET(LinkedListNode, priority, 16);

// The host's global record. The library reads one field: the pool at offset 4
// through which every allocation it makes passes. The host's own record may be
// larger and begins with this one.
struct Global {
    unsigned int hostWord;  // the host's; not used by this library
    MemPool* memPool;
};
ZORV_ASSERT_OFFSET(Global, memPool, 4);

// The library's pointer to the host's global record: null at load, copied from
// the codec object by every open. Hosts that use the file layer without the
// codec set it themselves.
extern ZORV_EXPORT Global* gGlobal;

}  // namespace ZORV
