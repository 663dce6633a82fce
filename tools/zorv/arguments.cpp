#include "arguments.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "net/url.h"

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

namespace {

const OptionRule kCommonRules[] = {
    {"help", 'h', nullptr},
    {"version", 0, nullptr},
    {"verbose", 'v', nullptr},
};

// The options a command takes, with the ones every command takes.
std::vector<OptionRule> allRules(const std::vector<OptionRule>& rules) {
    std::vector<OptionRule> all = rules;
    all.insert(all.end(), std::begin(kCommonRules), std::end(kCommonRules));
    return all;
}

// The option `name` names: itself, or the one option it is a prefix of.
// Null with `*ambiguous` set when it starts several.
const OptionRule* findLong(const std::vector<OptionRule>& rules, const std::string& name, bool* ambiguous) {
    *ambiguous = false;
    const OptionRule* found = nullptr;
    int matches = 0;
    for (const OptionRule& rule : rules) {
        if (name == rule.name) return &rule;
        if (!name.empty() && std::string(rule.name).compare(0, name.size(), name) == 0) {
            found = &rule;
            matches++;
        }
    }
    *ambiguous = matches > 1;
    return matches == 1 ? found : nullptr;
}

const OptionRule* findShort(const std::vector<OptionRule>& rules, char name) {
    for (const OptionRule& rule : rules)
        if (rule.shortName && rule.shortName == name) return &rule;
    return nullptr;
}

bool isOptionWord(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

std::string ambiguity(const std::vector<OptionRule>& rules, const std::string& word) {
    std::string names;
    for (const OptionRule& rule : rules)
        if (std::string(rule.name).compare(0, word.size() - 2, word.substr(2)) == 0)
            names += std::string(names.empty() ? "" : " or ") + "--" + rule.name;
    return "ambiguous option " + quoted(word) + ": " + names;
}

// Help or the version asked for anywhere before "--", in any form: they are
// answered before anything else on the line is looked at.
void answerHelpAndVersion(const std::vector<std::string>& args, const std::vector<OptionRule>& rules) {
    bool version = false;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (!isOptionWord(arg)) continue;
        if (arg[1] == '-') {
            bool ambiguous = false;
            const OptionRule* rule = findLong(rules, arg.substr(2, arg.find('=') - 2), &ambiguous);
            if (rule && !strcmp(rule->name, "help")) showHelpAndExit();
            if (rule && !strcmp(rule->name, "version")) version = true;
            continue;
        }
        for (size_t k = 1; k < arg.size(); k++) {
            const OptionRule* rule = findShort(rules, arg[k]);
            if (!rule) break;
            if (!strcmp(rule->name, "help")) showHelpAndExit();
            if (rule->valueName) break;   // the rest is its value
        }
    }
    if (version) showVersionAndExit();
}

}  // namespace

std::string splitCommandLine(const std::vector<std::string>& args, const std::vector<OptionRule>& commandRules,
                             CommandLine* line) {
    const std::vector<OptionRule> rules = allRules(commandRules);
    answerHelpAndVersion(args, rules);
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (optionsEnded || !isOptionWord(arg)) {
            line->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // One long option, or a bundle of short ones, the last of which may
        // take a value (the rest of the word, or the next argument).
        std::vector<std::pair<const OptionRule*, std::string>> taken;
        bool valueFollows = false;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            const std::string word = equals == std::string::npos ? arg : arg.substr(0, equals);
            bool ambiguous = false;
            const OptionRule* rule = findLong(rules, word.substr(2), &ambiguous);
            if (ambiguous) return ambiguity(rules, word);
            if (!rule) return "unknown option " + quoted(maskCredentials(word));
            if (!rule->valueName && equals != std::string::npos)
                return std::string("--") + rule->name + " takes no value";
            if (rule->valueName && equals == std::string::npos) valueFollows = true;
            taken.push_back({rule, equals == std::string::npos ? std::string() : arg.substr(equals + 1)});
        } else {
            for (size_t k = 1; k < arg.size(); k++) {
                const OptionRule* rule = findShort(rules, arg[k]);
                if (!rule) {
                    const std::string shown = arg.size() == 2 ? arg : "-" + std::string(1, arg[k]) + " in " + arg;
                    return "unknown option " + quoted(maskCredentials(shown));
                }
                if (rule->valueName) {
                    if (k + 1 < arg.size()) {
                        taken.push_back({rule, arg.substr(k + 1)});
                    } else {
                        taken.push_back({rule, std::string()});
                        valueFollows = true;
                    }
                    break;
                }
                taken.push_back({rule, std::string()});
            }
        }
        if (valueFollows) {
            if (i + 1 >= args.size())
                return std::string("--") + taken.back().first->name + " needs a value: " + taken.back().first->valueName;
            taken.back().second = args[++i];
        }
        for (const auto& option : taken) {
            if (!strcmp(option.first->name, "verbose")) {
                line->verbose = true;
                continue;
            }
            line->options.push_back({option.first->name, option.second});
        }
    }
    return std::string();
}

namespace {

// For text the URL splitter does not take (another scheme, a blank in it,
// a mistyped option): everything between the first ':' after the scheme and
// the last '@' before any query counts as the password, so that nothing that
// may be one is shown.
std::string maskWhateverMayBeAPassword(const std::string& text) {
    const size_t schemeEnd = text.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t queryStart = text.find_first_of("?#", start);
    const size_t at = text.rfind('@', queryStart == std::string::npos ? std::string::npos : queryStart - 1);
    if (at == std::string::npos || at < start) return text;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return text;   // a user name alone
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

// The password where the library's splitter finds it.
std::string maskSplitPassword(const std::string& text) {
    // A proxy is given without a scheme; the library's splitter reads it as
    // the host part of a URL.
    const bool hasScheme = text.find("://") != std::string::npos;
    const std::string url = hasScheme ? text : "http://" + text;
    const int shift = hasScheme ? 0 : 7;
    ZORV_NET_URL parts;
    if (ZORV_Net_SplitUrl(url.c_str(), &parts) != ZORV_OK || parts.passwordStart < 0) return text;
    const size_t start = static_cast<size_t>(parts.passwordStart - shift);
    return text.substr(0, start) + "***" + text.substr(start + static_cast<size_t>(parts.passwordLength));
}

}  // namespace

std::string maskCredentials(const std::string& text) {
    if (text.find('@') == std::string::npos) return text;
    // A password typed with a '/' or '@' in it splits as a host and a path;
    // what may still be one is hidden too.
    return maskWhateverMayBeAPassword(maskSplitPassword(text));
}

bool isUrl(const std::string& text) {
    ZORV_NET_URL parts;
    int result = ZORV_Net_SplitUrl(text.c_str(), &parts);
    return result == 0 || result == ZORV_ERR_UNSUPPORTED || parts.scheme != 0;
}

std::string quoted(const std::string& text) {
    return "'" + terminalSafe(isUrl(text) ? maskCredentials(text) : text) + "'";
}

namespace {

// The length of the valid UTF-8 sequence starting at text[at] (1 to 4), or
// 0 when the byte there does not start one: overlong forms, surrogates and
// values past U+10FFFF are not valid.
size_t utf8SequenceLength(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned int low = 0x80, high = 0xBF;   // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; k++) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

std::string hexEscape(const char* form, unsigned int value) {
    char escaped[12];
    snprintf(escaped, sizeof(escaped), form, value);
    return escaped;
}

}  // namespace

std::string terminalSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += hexEscape("\\x%02x", c);
            i++;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += hexEscape("\\x%02x", c);
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += hexEscape("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace zorvtool
