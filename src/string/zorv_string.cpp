// Byte-string helpers. Differences are returned between bytes read as signed
// 8-bit values; case folding covers only ASCII letters.
#include "string/zorv_string.h"

#include "memory/memory.h"

namespace {

// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kDuplicateTakenLine = 223;
// The explicit cast gives the same result whether plain char is signed or not: byte 0xE9 reads as
// -23 and so sorts below every ASCII character.
inline int signedByte(const char* p) { return static_cast<signed char>(*p); }
}  // namespace

extern "C" {

int ZORV_strlen(const char* text) {
    int n = 0;
    while (text[n]) n++;
    return n;
}

char* ZORV_strcpy(char* dest, const char* src) {
    char* d = dest;
    // The test comes after the assignment, so the terminator is copied too.
    while ((*d++ = *src++) != 0) {}
    return dest;
}

// No terminator is written when src has n or more characters: "abcdef" with n = 3 stores just
// "abc".
char* ZORV_strncpy(char* dest, const char* src, int n) {
    for (int i = 0; i < n; i++) {
        dest[i] = src[i];
        if (!src[i]) break;   // the rest of the destination is left as it is
    }
    return dest;
}

char* ZORV_strcat(char* dest, const char* src) {
    ZORV_strcpy(dest + ZORV_strlen(dest), src);
    return dest;
}

// n limits the appended characters, not the size of dest, which needs room for its old text, up to
// n more bytes and the terminator.
char* ZORV_strncat(char* dest, const char* src, int n) {
    if (n <= 0) return dest;
    char* d = dest + ZORV_strlen(dest);
    int i = 0;
    for (; i < n && src[i]; i++) d[i] = src[i];
    d[i] = 0;
    return dest;
}

int ZORV_tolower(int c) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte + 32);
    // Bytes from 0x80 up come back negative, in line with signedByte.
    return static_cast<signed char>(byte);
}

char* ZORV_strupr(char* text) {
    for (char* p = text; *p; p++) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
    }
    return text;
}

int ZORV_strcmp(const char* a, const char* b) {
    // Testing only a for its end is enough: if b ends first, the bytes differ and the loop stops
    // there.
    while (*a && *a == *b) { a++; b++; }
    return signedByte(a) - signedByte(b);
}

int ZORV_strncmp(const char* a, const char* b, int n) {
    // The first pair is compared even when n is 0 or less.
    for (int i = 1; *a && *a == *b && i < n; i++) { a++; b++; }
    return signedByte(a) - signedByte(b);
}

int ZORV_stricmp(const char* a, const char* b) {
    while (*a && ZORV_tolower(*a) == ZORV_tolower(*b)) { a++; b++; }
    return ZORV_tolower(*a) - ZORV_tolower(*b);
}

int ZORV_strnicmp(const char* a, const char* b, int n) {
    // i starts at 1 because the return compares the last pair: with n = 3 the loop advances at
    // most twice.
    for (int i = 1; *a && ZORV_tolower(*a) == ZORV_tolower(*b) && i < n; i++) { a++; b++; }
    return ZORV_tolower(*a) - ZORV_tolower(*b);
}

// The terminator is not searched, so c = 0 gives null; a byte from 0x80 up matches only its
// negative value.
char* ZORV_strchr(const char* text, int c) {
    int length = ZORV_strlen(text);
    for (int i = 0; i < length; i++) {
        if (signedByte(text + i) == c) return const_cast<char*>(text + i);
    }
    return nullptr;
}

int ZORV_memcmp(const void* a, const void* b, int n) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    for (int i = 0; i < n; i++) {
        // The difference is cut to 8 bits, so its sign gives no order: 200 against 10 is 190,
        // returned as -66.
        if (pa[i] != pb[i]) return static_cast<signed char>(static_cast<unsigned char>(pa[i] - pb[i]));
    }
    return 0;
}

char* ZORV_strstr(const char* text, const char* pattern) {
    int patternLength = ZORV_strlen(pattern);
    if (patternLength == 0) return const_cast<char*>(text);
    int textLength = ZORV_strlen(text);
    // The bound keeps the comparison inside text: lengths 4 and 2 make i = 2 the last start.
    for (int i = 0; i + patternLength <= textLength; i++) {
        if (ZORV_memcmp(text + i, pattern, patternLength) == 0) return const_cast<char*>(text + i);
    }
    return nullptr;
}

void* ZORV_memmove(void* dest, const void* src, int n) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // When dest lies above src, copying from the end reads each overlapping source byte before it
    // is overwritten.
    if (d > s) {
        for (int i = n - 1; i >= 0; i--) d[i] = s[i];
    } else {
        for (int i = 0; i < n; i++) d[i] = s[i];
    }
    return dest;
}

char* ZORV_strdup(const char* text) {
    int length = ZORV_strlen(text);
    char* copy = static_cast<char*>(ZORV::poolAlloc(length + 1, "src/string", kDuplicateTakenLine));
    if (!copy) return nullptr;
    for (int i = 0; i <= length; i++) copy[i] = text[i];
    return copy;
}

char* ZORV_eatwhite(char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') text++;
    return text;
}

int ZORV_atoi(const char* text) {
    if (!text) return 0;
    unsigned int value = 0;
    // "12" gives 1, then 1 * 10 + 2 = 12; unsigned arithmetic makes overflow wrap instead of being
    // undefined.
    for (const char* p = text; *p; p++) value = value * 10u + static_cast<unsigned int>(*p - '0');
    return static_cast<int>(value);
}

}  // extern "C"
