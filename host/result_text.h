// Human-readable meanings of the library's result codes, for tools and tests.
#pragma once

namespace zorvhost {
const char* resultText(int code);
}
