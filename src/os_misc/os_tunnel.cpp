// The tunnel through an HTTP proxy: the CONNECT exchange on a connection of
// the socket layer, after which the connection carries the host's bytes.
#include "os_misc/os_tunnel.h"

#include <cstring>

#include "base/zorv_base.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_net.h"

namespace ZORV {
namespace os {

namespace {

// Where the head ends (past its empty line) in `count` bytes, or 0.
unsigned int headEnd(const char* data, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        if (data[i] != '\n') continue;
        if (i + 1 < count && data[i + 1] == '\n') return i + 2;
        if (i + 2 < count && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

}  // namespace

int netOpenTunnel(const void* handle, const char* request, unsigned int length, char* head, unsigned int headSize,
                  unsigned int* headLength) {
    *headLength = 0;
    if (headSize == 0) return ZORV_ERR_INVALID_PARAM;
    head[0] = '\0';
    int result = ZORV_OS_Net_Write(handle, request, length);
    if (result != ZORV_OK) return result;
    for (;;) {
        unsigned int count = 0;
        const char* data = netPending(handle, &count);
        unsigned int end = headEnd(data, count);
        if (end != 0) {
            if (end >= headSize || end != count) return ZORV_ERR_INVALID_PARAM;
            memcpy(head, data, end);
            head[end] = '\0';
            *headLength = end;
            netTake(handle, end);
            return ZORV_OK;
        }
        if (count >= headSize) return ZORV_ERR_INVALID_PARAM;
        bool ended = false;
        result = netReceiveMore(handle, &ended);
        if (result != ZORV_OK) return result;
        if (ended) return ZORV_ERR_NET_SOCKET_ERROR;
    }
}

}  // namespace os
}  // namespace ZORV
