// The network options of every command that accepts a URL: --proxy,
// --timeout and --ca-file set the library's process-wide network settings
// for the command's run, and NetSettings resets them when it ends.
#pragma once

#include <string>
#include <vector>

#include "arguments.h"

namespace zorvtool {

struct NetOptions {
    std::string proxy;
    bool haveProxy = false;
    int timeoutMs = -1;   // -1: the library's default
    std::string caFile;   // extra trust anchor for https; empty for none
};

// Appends the three options to a command's own.
std::vector<OptionRule> withNetOptions(std::vector<OptionRule> rules);

// Takes `given` when it is one of the three; `*problem` then tells, for a
// usage error, what is wrong with its value (empty when nothing is).
bool takeNetOption(const GivenOption& given, NetOptions* options, std::string* problem);

// " through proxy 'host:port'" (credentials masked), or empty.
std::string proxyShown(const NetOptions& options);

// The settings for one command's run, reset to the library's defaults
// (no proxy, no extra trust anchor, the default time-out) when it ends.
class NetSettings {
public:
    NetSettings() = default;
    ~NetSettings();
    NetSettings(const NetSettings&) = delete;
    NetSettings& operator=(const NetSettings&) = delete;

    // 0, or the library's code with `*what` naming the setting that failed
    // ("cannot use proxy '...'").
    int apply(const NetOptions& options, std::string* what);
};

// The options' lines in a command's help.
#define ZORV_NET_OPTIONS_HELP                                                     \
    "  --proxy P          for a URL, go through the HTTP proxy P, given as\n"      \
    "                     [user:password@]host[:port] (port 80 by default)\n"      \
    "  --timeout MS       for a URL, the network time-out in milliseconds, 0 to\n" \
    "                     2147483647: how long the lookup, connecting and each\n"  \
    "                     wait for data may take (the library's default, 5000,\n"  \
    "                     when not given); 0 sets no bound (a stop signal still\n" \
    "                     ends the wait)\n"                                        \
    "  --ca-file CA       for https, trust the CA certificates in the PEM file\n"  \
    "                     CA (or a directory of hashed certificates) besides\n"    \
    "                     the system's; the server's certificate is always\n"      \
    "                     verified\n"

}  // namespace zorvtool
