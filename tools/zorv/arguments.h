// Reading the command line's values strictly (a number is all digits, no
// sign, no blanks, no overflow) and showing user-given text in messages
// without the secrets it may carry.
#pragma once

#include <string>

namespace zorvtool {

// Digits only, at most `max`.
bool parseWholeNumber(const std::string& text, unsigned long long max, unsigned long long* value);

// A decimal number of seconds, 0 or more, finite.
bool parseSeconds(const std::string& text, double* seconds);

// `text` with the password of a "[scheme://]user:password@host..." form
// replaced by "***". Everything between the first ':' after the scheme and
// the last '@' before any query counts as the password, so that a password
// holding '@' or '/' is hidden whole; a text without '@' is returned as it is.
std::string maskCredentials(const std::string& text);

// `text` in single quotes for a message, credentials masked when it has the
// form of a URL.
std::string quoted(const std::string& text);

}  // namespace zorvtool
