// Small helpers for the text the tests compare.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace zorvtest {

// The bytes as a string, byte for byte, for comparisons and messages.
inline std::string asText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Whether `text` begins with `prefix`.
inline bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace zorvtest
