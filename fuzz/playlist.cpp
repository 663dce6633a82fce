// Fuzzes the playlist reader and the first-bytes test. The first input byte
// chooses whether the body counts as complete and where the sink stops; the
// rest is the body, in a buffer of exactly its size, so that a read past the
// end is caught. Every entry handed over must lie inside the body and be an
// absolute http or https URL without blanks or control characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/zorv_base.h"
#include "net/playlist.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Walk {
    const char* body;
    size_t length;
    int stopAfter;
    int seen;
};

bool startsWithNoCase(const char* text, size_t length, const char* word) {
    size_t n = strlen(word);
    return length >= n && strncasecmp(text, word, n) == 0;
}

bool check(void* context, const char* url, size_t length) {
    Walk* walk = static_cast<Walk*>(context);
    require(url >= walk->body && url + length <= walk->body + walk->length);
    require(startsWithNoCase(url, length, "http://") || startsWithNoCase(url, length, "https://"));
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        require(c > ' ' && c != 0x7F);
    }
    walk->seen++;
    return walk->stopAfter == 0 || walk->seen < walk->stopAfter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool complete = (data[0] & 1) != 0;
    int stopAfter = data[0] >> 1;
    size_t length = size - 1;
    char* body = static_cast<char*>(malloc(length ? length : 1));
    memcpy(body, data + 1, length);

    Walk walk{body, length, stopAfter, 0};
    int entries = -1;
    int rc = ZORV::net::parsePlaylist(body, length, complete, &check, &walk, &entries);
    require(rc == ZORV_OK || rc == ZORV_ERR_NET_PLAYLIST);
    require(entries == walk.seen);
    require((rc == ZORV_OK) == (entries > 0));
    if (stopAfter) require(entries <= stopAfter);
    (void)ZORV::net::startsLikePlaylist(body, length);
    (void)ZORV::net::isPlaylistMediaType(body, length);
    (void)ZORV::net::isVagueMediaType(body, length);
    free(body);
    return 0;
}
