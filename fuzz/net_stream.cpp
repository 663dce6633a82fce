// Fuzzes the stream reader: chunked transfer coding, interleaved metadata
// blocks and their tags, forward skips. The first bytes of the input choose
// the stream's settings and the sizes the caller asks for; the rest is the
// response body, written into the server's end of a loopback connection that
// the socket layer made for the stream file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "file_net/net_file.h"
#include "host_global.h"
#include "memory/memory.h"
#include "os_misc/os_net.h"

namespace {

zorvhost::HostGlobal* host() {
    static zorvhost::HostGlobal* instance = new zorvhost::HostGlobal();
    return instance;
}

struct Settings {
    bool chunked;
    unsigned metaInterval;
    int formatHint;
    unsigned length;
    uint8_t requests[8];  // request sizes; 0 asks for a forward skip instead
};

const unsigned kHeaderBytes = 14;

Settings settingsFrom(const uint8_t* data) {
    Settings s;
    s.chunked = data[0] & 1;
    static const int hints[] = {0, 3, 4, 4};
    s.formatHint = hints[(data[0] >> 1) & 3];
    s.metaInterval = (data[1] | data[2] << 8) & 0x3FFF;
    unsigned length = data[3] | data[4] << 8 | data[5] << 16;
    s.length = (data[0] & 0x80) ? length : 0xFFFFFFFFu;
    memcpy(s.requests, data + 6, sizeof(s.requests));
    return s;
}

// A loopback connection made by the socket layer (`*handle`, for the stream
// file) and the server's end of it (`*serverEnd`).
bool connectThroughSocketLayer(void** handle, int* serverEnd) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool listening = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    *serverEnd = -1;
    if (listening && ZORV_OS_Net_Connect("127.0.0.1", ntohs(address.sin_port), handle) == ZORV_OK)
        *serverEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (listener >= 0) close(listener);
    if (*serverEnd >= 0) return true;
    ZORV_OS_Net_Close(*handle);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderBytes || size > (1 << 17)) return 0;
    host()->bind();
    const Settings settings = settingsFrom(data);
    // The connection's record comes from the pool too; the stream's close
    // gives it back.
    const int bytesBefore = host()->pool().bytesInUse;
    void* connection = reinterpret_cast<void*>(-1);
    int serverEnd = -1;
    if (!connectThroughSocketLayer(&connection, &serverEnd)) return 0;
    int buffer = 1 << 18;
    setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    // The whole body is queued at once, then the sending side closes: the
    // reader meets the end of the stream instead of waiting.
    const uint8_t* body = data + kHeaderBytes;
    size_t left = size - kHeaderBytes;
    while (left > 0) {
        ssize_t sent = send(serverEnd, body, left, MSG_NOSIGNAL);
        if (sent <= 0) break;
        body += sent;
        left -= static_cast<size_t>(sent);
    }
    close(serverEnd);

    {
        ZORV::NetFile stream;
        stream.socketHandle = connection;
        stream.chunked = settings.chunked;
        stream.formatHint = settings.formatHint;
        stream.metaInterval = settings.metaInterval;
        stream.metaCountdown = settings.metaInterval;
        stream.length = settings.length;
        if (settings.metaInterval) stream.metaBuffer = static_cast<char*>(ZORV::poolAlloc(4081, "fuzz", 1));

        char out[4096 + 16];
        int failures = 0;
        for (int pass = 0; pass < 1024 && failures < 2; pass++) {
            const uint8_t request = settings.requests[pass % 8];
            const unsigned int before = stream.streamPosition;
            int result;
            if (request == 0) {
                const unsigned int target = before + 1 + static_cast<unsigned>(pass % 97);
                result = stream.reallySeek(target);
                if (result == ZORV_OK && stream.streamPosition != target) __builtin_trap();
            } else {
                // Sizes from 17 to 4335 bytes, some more than one read delivers.
                const unsigned int wanted = request * 17u;
                const unsigned int asked = wanted > 4096 ? 4096 : wanted;
                unsigned int got = 0;
                memset(out + asked, 0x5A, 16);
                result = stream.reallyRead(out, asked, &got);
                if (got > asked) __builtin_trap();
                for (int i = 0; i < 16; i++) {
                    if (static_cast<uint8_t>(out[asked + i]) != 0x5A) __builtin_trap();
                }
                if (stream.streamPosition != before + got) __builtin_trap();
                if (result == ZORV_OK && got == 0) break;
            }
            if (settings.metaInterval && stream.metaCountdown > settings.metaInterval) __builtin_trap();
            if (result != ZORV_OK && result != ZORV_ERR_FILE_COULDNOTSEEK) break;
            // A skip that fails has usually met the end; one more try is
            // enough to see that nothing changes afterwards.
            failures = result == ZORV_OK ? 0 : failures + 1;
        }
        ZORV::Metadata* tags = nullptr;
        stream.getMetadata(&tags);
        ZORV_TAG tag;
        while (tags->getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (strlen(static_cast<const char*>(tag.tagData)) + 1 != tag.dataLength || tag.dataLength > 4081)
                __builtin_trap();
        }
        if (settings.length != 0xFFFFFFFFu && stream.streamPosition > settings.length) __builtin_trap();
        stream.reallyClose();
    }
    if (host()->pool().bytesInUse != bytesBefore) __builtin_trap();
    return 0;
}
