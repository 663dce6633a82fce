// Stream titles to UTF-8: valid UTF-8 is kept, anything else is read as
// Windows-1252, and a short output area cuts between characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "string/title_text.h"

namespace {

// Converts through a buffer with four '#' guard bytes behind the stated capacity, so a write past
// the end shows up in out[capacity]. The returned length leaves out the terminating zero, hence
// written must stay below capacity. A capacity of 0 cannot pass these checks and is tested apart
// with a single untouched byte.
std::string toUtf8(const std::string& text, size_t capacity) {
    std::vector<char> out(capacity + 4, '#');
    size_t written = ZORV::titleTextToUtf8(text.data(), text.size(), out.data(), capacity);
    EXPECT_LT(written, capacity);
    EXPECT_EQ(0, out[written]);
    EXPECT_EQ('#', out[capacity]);  // nothing beyond the capacity
    return std::string(out.data(), written);
}

// Sizes the output by titleTextCapacity, so a title that comes back cut means that bound is too
// small for its input.
std::string toUtf8(const std::string& text) { return toUtf8(text, ZORV::titleTextCapacity(text.size())); }

struct TitleCase {
    const char* what;
    std::string in;
    std::string out;
};

TEST(TitleText, DecodesWhatIsNotUtf8AsWindows1252) {
    // Some literals are split, as in "\xA0" "b", because a hex escape takes in as many hex digits
    // as follow and would swallow the letter. In "\xC3\xB6 \xF6" the stray last byte makes the
    // whole title Windows-1252, so the first two bytes turn into two separate characters.
    const TitleCase cases[] = {
        {"plain ASCII", "Artist - Title", "Artist - Title"},
        {"empty", "", ""},
        {"UTF-8 kept", "Bj\xC3\xB6rk - J\xC3\xB3ga", "Bj\xC3\xB6rk - J\xC3\xB3ga"},
        {"UTF-8 four-byte kept", "\xF0\x9F\x8E\xB5 live", "\xF0\x9F\x8E\xB5 live"},
        {"UTF-8 highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"Latin-1 letters", "Bj\xF6rk - J\xF3ga", "Bj\xC3\xB6rk - J\xC3\xB3ga"},
        {"Latin-1 top byte", "\xFF", "\xC3\xBF"},
        {"Latin-1 no-break space", "a\xA0" "b", "a\xC2\xA0" "b"},
        {"Windows-1252 quotes and dash", "\x93Hi\x94 \x96 \x85", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 \xE2\x80\xA6"},
        {"Windows-1252 euro and trademark", "\x80 5\x99", "\xE2\x82\xAC 5\xE2\x84\xA2"},
        {"Windows-1252 letters", "\x8A\x8C\x8E\x9A\x9C\x9E\x9F\x83", "\xC5\xA0\xC5\x92\xC5\xBD\xC5\xA1\xC5\x93\xC5\xBE\xC5\xB8\xC6\x92"},
        {"unassigned bytes become C1 controls", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"one bad byte decodes the whole title", "\xC3\xB6 \xF6", "\xC3\x83\xC2\xB6 \xC3\xB6"},
        {"overlong form is not UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"overlong three-byte form", "\xE0\x80\xAF", "\xC3\xA0\xE2\x82\xAC\xC2\xAF"},
        {"surrogate half is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"above U+10FFFF is not UTF-8", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
        {"sequence cut at the end", "ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A"},
        {"lone continuation byte", "\x80" "a", "\xE2\x82\xAC" "a"},
    };
    for (const TitleCase& c : cases) {
        EXPECT_EQ(c.out, toUtf8(c.in)) << c.what;
    }
}

TEST(TitleText, ValidUtf8IsRecognised) {
    // The valid rows sit on the edges of the sequence lengths: C2 80 is U+0080, DF BF is U+07FF,
    // E0 A0 80 is U+0800 and F0 90 80 80 is U+10000. ED 9F BF and EE 80 80 lie on either side of
    // the surrogates.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"abc", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xF0\x90\x80\x80", true},
        {"\xC1\xBF", false},
        {"\xC2", false},
        {"\xC2\x41", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xBF\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF5\x80\x80\x80", false},
        {"\xFE", false},
        {"\xF0\x90\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, ZORV::isValidUtf8(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()))
            << testing::PrintToString(c.text);
    }
}

TEST(TitleText, ShortOutputCutsBetweenCharacters) {
    // The capacity counts the terminator: two 2-byte letters need 2 + 2 + 1 = 5, two euros 3 + 3 +
    // 1 = 7. In the last row the first letter does not fit in 2, and the x behind it, which would,
    // is not moved up in its place.
    const struct {
        std::string in;
        size_t capacity;
        std::string out;
    } cases[] = {
        {"abc", 1, ""},
        {"abc", 3, "ab"},
        {"\xC3\xB6\xC3\xB6", 4, "\xC3\xB6"},       // UTF-8: the second letter needs two more bytes
        {"\xC3\xB6\xC3\xB6", 5, "\xC3\xB6\xC3\xB6"},
        {"\x80\x80", 6, "\xE2\x82\xAC"},            // Windows-1252: a three-byte euro does not fit twice
        {"\x80\x80", 7, "\xE2\x82\xAC\xE2\x82\xAC"},
        {"\xF6x", 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, toUtf8(c.in, c.capacity)) << testing::PrintToString(c.in) << " in " << c.capacity;
    }
    // With no room even for the terminator, nothing may be written and the length is 0.
    char untouched = '#';
    EXPECT_EQ(0u, ZORV::titleTextToUtf8("abc", 3, &untouched, 0));
    EXPECT_EQ('#', untouched);
}

TEST(TitleText, EveryByteFitsTheCapacity) {
    // Each byte alone, and all 256 in one title (not UTF-8 as a whole).
    std::string all;
    for (int byte = 0; byte < 256; byte++) {
        std::string one(1, static_cast<char>(byte));
        // The order matters: 0x80 follows 0x7F as a stray continuation byte, which makes the
        // collected title invalid as UTF-8.
        all += one;
        std::string out = toUtf8(one);
        EXPECT_TRUE(ZORV::isValidUtf8(reinterpret_cast<const unsigned char*>(out.data()), out.size())) << byte;
    }
    std::string out = toUtf8(all);
    EXPECT_TRUE(ZORV::isValidUtf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
    // The added 1 is the terminator, which out.size() does not count.
    EXPECT_LE(out.size() + 1, ZORV::titleTextCapacity(all.size()));
}

}  // namespace
