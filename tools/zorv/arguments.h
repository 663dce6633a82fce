// Reading the command line's values strictly (a number is all digits, no
// sign, no blanks, no overflow), splitting it into options and operands the
// conventional way, and showing user-given text in messages without the
// secrets or control characters it may carry.
#pragma once

#include <string>
#include <vector>

namespace zorvtool {

// Digits only, at most `max`.
bool parseWholeNumber(const std::string& text, unsigned long long max, unsigned long long* value);

// A decimal number of seconds, 0 or more, finite.
bool parseSeconds(const std::string& text, double* seconds);

// One option a command takes: "--name", optionally also "-c"; `valueName`
// null for a flag, else what its value is, for "--name needs a value: ...".
struct OptionRule {
    const char* name;      // without the dashes
    char shortName;        // 0 for none
    const char* valueName;
};

struct GivenOption {
    std::string name;   // the long name, whichever form was given
    std::string value;
};

struct CommandLine {
    std::vector<GivenOption> options;   // in the order given
    std::vector<std::string> operands;  // everything else, "-" included
    bool verbose = false;               // -v, --verbose
};

// Splits `args` by `rules`: "--name VALUE", "--name=VALUE", "-c VALUE",
// "-cVALUE", short flags bundled ("-qv", "-qo FILE"), a long name shortened
// to any unique prefix ("--qu"), flags alone, "--" ending the options (all
// after it are operands). Every command also takes -v/--verbose, and
// -h/--help and --version in any of these forms (those print and end the
// process before anything else is looked at). Returns what cannot be used,
// for a usage error, or an empty text. Unknown options are shown masked:
// they may be a mistyped URL with a password.
std::string splitCommandLine(const std::vector<std::string>& args, const std::vector<OptionRule>& rules,
                             CommandLine* line);

// What splitCommandLine does for -h/--help and --version: the running
// command's help, or the version, on standard output, and exit 0.
void showHelpAndExit();
void showVersionAndExit();

// `text` with the password of a "[scheme://]user:password@host..." form
// replaced by "***", where the library's URL splitter finds it (a proxy
// without a scheme is read as a URL's host part); then, since a password
// with '/' or '@' in it may split as a host and a path, everything between
// the first ':' after the scheme and the last '@' before any query is
// hidden too. A text without '@' is returned as it is.
std::string maskCredentials(const std::string& text);
// Whether `text` is a URL by the library's URL splitter: one it opens, one
// of another scheme, or one of its schemes that is malformed.
bool isUrl(const std::string& text);

// `text` in single quotes for a message, credentials masked when it has the
// form of a URL, control characters and bytes that are not UTF-8 escaped.
std::string quoted(const std::string& text);

// `text` safe for a terminal: control characters (and DEL) as \xNN, \t \n \r
// as themselves escaped, a backslash doubled, every byte that is not part of
// valid UTF-8 as \xNN; valid UTF-8 passes unchanged.
std::string terminalSafe(const std::string& text);

// `text` as a JSON string literal: valid JSON whatever its bytes; a byte
// that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace zorvtool
