// Human-readable meanings of the library's result codes, for tools and tests.
#pragma once

namespace zorvhost {
const char* resultText(int code);
// Words for a ZORV_CERT_REFUSAL_* reason (net/net.h); empty for none.
const char* certificateRefusalText(int reason);
}
