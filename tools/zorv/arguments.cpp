#include "arguments.h"

#include <cmath>
#include <cstdlib>

namespace zorvtool {

bool parseWholeNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
    if (text.empty()) return false;
    unsigned long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool parseSeconds(const std::string& text, double* seconds) {
    // strtod alone would also take blanks, signs, hexadecimal, "inf" and "nan".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(value)) return false;
    *seconds = value;
    return true;
}

std::string maskCredentials(const std::string& text) {
    const size_t schemeEnd = text.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t queryStart = text.find_first_of("?#", start);
    const size_t at = text.rfind('@', queryStart == std::string::npos ? std::string::npos : queryStart - 1);
    if (at == std::string::npos || at < start) return text;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return text;   // a user name alone
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

std::string quoted(const std::string& text) {
    const bool urlLike = text.find("://") != std::string::npos;
    return "'" + (urlLike ? maskCredentials(text) : text) + "'";
}

}  // namespace zorvtool
