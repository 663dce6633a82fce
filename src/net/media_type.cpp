/*
 * Maps a media type to a stream format hint by looking it up in a fixed table. The value is cut at
 * its first ";", stripped of blanks at both ends and compared without case. A null or unlisted
 * value gives kFormatHintNone.
 */
#include "net/media_type.h"

namespace ZORV {
namespace net {

namespace {

char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool typeIs(const char* type, size_t length, const char* word) {
    size_t i = 0;
    for (; word[i]; i++) {
        if (i >= length || lowerCase(type[i]) != word[i]) return false;
    }
    // The type must be used up as well: "audio/aacp" matches every letter of "audio/aac" but has
    // length 10 against i = 9.
    return i == length;
}

struct Named {
    const char* type;
    int hint;
};

// Entries must be in lower case, since typeIs lowers only the received text.
const Named kTypes[] = {
    {"audio/aac", kFormatHintAac},     {"audio/aacp", kFormatHintAac},     {"audio/x-aac", kFormatHintAac},
    {"audio/ogg", kFormatHintOgg},     {"application/ogg", kFormatHintOgg}, {"audio/x-ogg", kFormatHintOgg},
    {"audio/vorbis", kFormatHintOgg},  {"audio/opus", kFormatHintOgg},     {"audio/mpeg", kFormatHintMp3},
    {"audio/mp3", kFormatHintMp3},     {"audio/x-mp3", kFormatHintMp3},    {"audio/mpeg3", kFormatHintMp3},
};

}  // namespace

int formatHintOfMediaType(const char* value, size_t length) {
    if (!value) return kFormatHintNone;
    size_t end = 0;
    while (end < length && value[end] != ';') end++;
    size_t start = 0;
    while (start < end && isBlank(value[start])) start++;
    while (end > start && isBlank(value[end - 1])) end--;
    for (const Named& named : kTypes) {
        if (typeIs(value + start, end - start, named.type)) return named.hint;
    }
    return kFormatHintNone;
}

}  // namespace net
}  // namespace ZORV
