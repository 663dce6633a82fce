/*
 * Turns title bytes of unknown encoding into terminated UTF-8 in a buffer the caller owns.
 * titleTextToUtf8 has isValidUtf8 walk the whole input first, and that one answer picks the path:
 * copyWholeCharacters for valid text, decodeWindows1252 otherwise, so a title is never a mix of
 * both readings. Both paths stop before the first character that would not fit whole.
 * sequenceLength holds the rules of well-formedness, and the check and the copy share it, so they
 * agree on where characters end.
 */
#include "string/title_text.h"

#include <string.h>

namespace ZORV {

namespace {

// The code points of Windows-1252's bytes 80 to 9F; the other bytes are
// Latin-1, whose code points equal the byte.
const unsigned short kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence that starts at text[0], or 0.
size_t sequenceLength(const unsigned char* text, size_t left) {
    // Reads the first byte unconditionally, so `left` must be at least 1; both callers loop only
    // while bytes remain.
    unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of code points below 80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogate halves
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before text[1] is read. A sequence cut off by the end of the input counts as
    // malformed: a title ending in a lone C3 is read as Windows-1252 throughout.
    if (left < length) return 0;
    if (text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; i++) {
        if (!isContinuation(text[i])) return 0;
    }
    return length;
}

// Three bytes are the most needed here: the code points are single bytes or table entries, the
// highest being 2122.
size_t encodedLength(unsigned int codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    return 3;
}

void encode(unsigned int codePoint, char* out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // 20AC gives E2 82 AC: the top four bits, then six, then six.
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The text must have passed isValidUtf8: a step of 0 would leave `at` where it is and the loop
// would not end.
size_t copyWholeCharacters(const unsigned char* text, size_t length, char* out, size_t room) {
    size_t at = 0;
    while (at < length) {
        size_t step = sequenceLength(text + at, length - at);
        if (at + step > room) break;
        at += step;
    }
    memcpy(out, text, at);
    return at;
}

size_t decodeWindows1252(const unsigned char* text, size_t length, char* out, size_t room) {
    size_t written = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = text[i];
        unsigned int codePoint = (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High[byte - 0x80] : byte;
        size_t step = encodedLength(codePoint);
        if (written + step > room) break;
        encode(codePoint, out + written);
        written += step;
    }
    return written;
}

}  // namespace

bool isValidUtf8(const unsigned char* text, size_t length) {
    size_t at = 0;
    while (at < length) {
        size_t step = sequenceLength(text + at, length - at);
        if (step == 0) return false;
        at += step;
    }
    return true;
}

size_t titleTextToUtf8(const char* text, size_t length, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    // One byte is kept back for the terminator, so out[written] stays inside the buffer even when
    // the text is cut.
    size_t room = capacity - 1;
    size_t written = isValidUtf8(bytes, length) ? copyWholeCharacters(bytes, length, out, room)
                                                : decodeWindows1252(bytes, length, out, room);
    out[written] = 0;
    return written;
}

}  // namespace ZORV
