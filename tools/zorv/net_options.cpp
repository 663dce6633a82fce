/*
 * Carries the network options from the command line to the library's process-wide settings and
 * takes them back afterwards. withNetOptions makes the parser accept them, takeNetOption collects
 * the values in a NetOptions, and NetSettings::apply passes these on. The settings belong to the
 * process and not to the object, so the end of one NetSettings also resets what another has
 * applied.
 */
#include "net_options.h"

#include "file_net/net_file.h"
#include "net/net.h"

namespace zorvtool {

namespace {
const int kDefaultTimeoutMs = 5000;
}  // namespace

std::vector<OptionRule> withNetOptions(std::vector<OptionRule> rules) {
    rules.push_back({"proxy", 0, "[user:password@]host[:port]"});
    rules.push_back({"timeout", 0, "a time in milliseconds"});
    rules.push_back({"ca-file", 0, "a file of CA certificates"});
    return rules;
}

bool takeNetOption(const GivenOption& given, NetOptions* options, std::string* problem) {
    problem->clear();
    if (given.name == "proxy") {
        options->proxy = given.value;
        options->haveProxy = true;
    } else if (given.name == "timeout") {
        unsigned long long ms = 0;
        // The bound is the largest 32-bit signed value, so the cast below cannot overflow. A bad
        // value leaves timeoutMs as it was, and the function still returns true: the option was
        // recognised, and `*problem` reports the value.
        if (!parseWholeNumber(given.value, 2147483647ull, &ms))
            *problem = "bad --timeout value " + quoted(maskCredentials(given.value)) +
                       ": give a whole number of milliseconds from 0 (no bound) to 2147483647";
        else
            options->timeoutMs = static_cast<int>(ms);
    } else if (given.name == "ca-file") {
        options->caFile = given.value;
    } else {
        return false;
    }
    return true;
}

std::string proxyShown(const NetOptions& options) {
    return options.haveProxy ? " through proxy " + quoted(maskCredentials(options.proxy)) : std::string();
}

// Runs whether or not apply succeeded, so settings made before a failure are undone too.
NetSettings::~NetSettings() {
    ZORV_Net_SetProxy("");
    ZORV_Net_SetTrustAnchor("");
    ZORV_Net_SetTimeout(kDefaultTimeoutMs);
    ZORV_Net_SetReconnect(0, 0);
    ZORV::NetFile::shutDown();
}

int NetSettings::apply(const NetOptions& options, std::string* what) {
    int result = ZORV_OK;
    if (options.haveProxy && (result = ZORV_Net_SetProxy(options.proxy.c_str())) != ZORV_OK) {
        *what = "cannot use proxy " + quoted(maskCredentials(options.proxy));
        return result;
    }
    // Negative means the option was not given. 0 is passed on, as it asks for no bound.
    if (options.timeoutMs >= 0) ZORV_Net_SetTimeout(options.timeoutMs);
    if (!options.caFile.empty() && (result = ZORV_Net_SetTrustAnchor(options.caFile.c_str())) != ZORV_OK) {
        *what = "cannot use CA file " + quoted(options.caFile);
        return result;
    }
    return ZORV_OK;
}

}  // namespace zorvtool
