// The reconnect setting as the stream file reads it, and the pause before
// each try.
#pragma once

#include "base/zorv_base.h"

namespace ZORV {
namespace net {

// The first pause; each later one is twice the one before, up to the
// longest the host set.
const unsigned int kFirstReconnectPauseMs = 500;

struct ReconnectSetting {
    int tries;                 // 0: off
    unsigned int longestPauseMs;
};

// The setting now (ZORV_Net_SetReconnect).
ZORV_LOCAL ReconnectSetting reconnectSetting();

// The pause before try `attempt` (1 for the first after a loss): 500 ms,
// doubled for each later try, never above `longestMs`.
ZORV_LOCAL unsigned int reconnectPauseMs(int attempt, unsigned int longestMs);

}  // namespace net
}  // namespace ZORV
