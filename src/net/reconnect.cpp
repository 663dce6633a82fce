// The reconnect setting. Like the proxy and the time-out it is process-wide
// and has no lock: the host sets it while no stream is being opened.
#include "net/reconnect.h"

#include "net/net.h"

namespace {

int gReconnectTries = 0;
int gLongestReconnectPauseMs = 8000;

}  // namespace

namespace ZORV {
namespace net {

ReconnectSetting reconnectSetting() {
    return ReconnectSetting{gReconnectTries, static_cast<unsigned int>(gLongestReconnectPauseMs)};
}

unsigned int reconnectPauseMs(int attempt, unsigned int longestMs) {
    unsigned int pause = kFirstReconnectPauseMs;
    for (int i = 1; i < attempt && pause < longestMs; i++) pause *= 2;
    return pause < longestMs ? pause : longestMs;
}

}  // namespace net
}  // namespace ZORV

extern "C" {

int ZORV_Net_SetReconnect(int tries, int longestPauseMs) {
    if (tries < 0 || longestPauseMs < 0) return ZORV_ERR_INVALID_PARAM;
    gReconnectTries = tries;
    gLongestReconnectPauseMs = longestPauseMs;
    return ZORV_OK;
}

int ZORV_Net_GetReconnect(int* tries, int* longestPauseMs) {
    if (tries) *tries = gReconnectTries;
    if (longestPauseMs) *longestPauseMs = gLongestReconnectPauseMs;
    return ZORV_OK;
}

}  // extern "C"
