// The library's string helpers, case by case where they differ from the
// standard functions of the same stem.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "failing_pool.h"
#include "host_global.h"
#include "memory/memory.h"
#include "string/zorv_string.h"

namespace {

TEST(String, LengthCopyAndAppend) {
    // The three lengths show that only a NUL ends the count: the bytes 0xE9, 0xFF and 0x80,
    // negative as signed characters, count like any others.
    EXPECT_EQ(0, ZORV_strlen(""));
    EXPECT_EQ(5, ZORV_strlen("hello"));
    EXPECT_EQ(3, ZORV_strlen("\xE9\xFF\x80"));
    char buffer[32];
    // The fill makes a stray write visible. Copying "abc" uses indexes 0 to 3, so index 4 must
    // still hold 'x' afterwards.
    memset(buffer, 'x', sizeof(buffer));
    // EXPECT_EQ on character pointers compares addresses, so it checks that the destination itself
    // is returned; EXPECT_STREQ then checks the text.
    EXPECT_EQ(buffer, ZORV_strcpy(buffer, "abc"));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ('x', buffer[4]);
    EXPECT_EQ(buffer, ZORV_strcat(buffer, "def"));
    EXPECT_STREQ("abcdef", buffer);
    EXPECT_EQ(buffer, ZORV_strcat(buffer, ""));
    EXPECT_STREQ("abcdef", buffer);
    ZORV_strcpy(buffer, "");
    EXPECT_STREQ("", buffer);
}

TEST(String, StrncpyDoesNotPadAndMayLeaveTheCopyUnterminated) {
    struct Case {
        const char* source;
        int n;
        const char* expected;  // the first 8 bytes of the destination, which starts as "########"
    };
    const Case cases[] = {
        {"abc", 10, "abc\0####"},  // n beyond the source: no padding after the NUL
        {"abc", 4, "abc\0####"},
        {"abc", 3, "abc#####"},    // source of n characters: unterminated
        {"abcdef", 2, "ab######"},
        {"abc", 0, "########"},
        {"", 5, "\0#######"},
        {"abc", -1, "########"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << "/" << c.n);
        // Eight marks plus the NUL at index 8, which lies outside the compared bytes. Any byte the
        // copy leaves alone therefore stays '#'.
        char buffer[9] = "########";
        EXPECT_EQ(buffer, ZORV_strncpy(buffer, c.source, c.n));
        // A byte comparison is needed because the expected data holds NULs in the middle, and
        // because some results have no NUL among the first 8 bytes. A string comparison would stop
        // early on "abc\0####" and miss padding after the NUL.
        EXPECT_EQ(0, memcmp(buffer, c.expected, 8));
    }
}

TEST(String, StrncatAppendsAtMostNAndAlwaysTerminates) {
    struct Case {
        const char* start;
        const char* source;
        int n;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", "cdef", 2, "abcd"}, {"ab", "cdef", 10, "abcdef"}, {"ab", "cdef", 4, "abcdef"},
        {"ab", "cdef", 0, "ab"},   {"", "xyz", 1, "x"},          {"ab", "", 3, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.source << "/" << c.n);
        char buffer[16];
        // Known bytes behind the start text let the n = 0 row detect a write. For "ab" the strcpy
        // fills indexes 0 to 2, so index 3 must still be '#'.
        memset(buffer, '#', sizeof(buffer));
        strcpy(buffer, c.start);
        EXPECT_EQ(buffer, ZORV_strncat(buffer, c.source, c.n));
        EXPECT_STREQ(c.expected, buffer);
        if (c.n == 0) {
            EXPECT_EQ('#', buffer[strlen(c.start) + 1]) << "n = 0 writes nothing";
        }
    }
}

// The argument is cut to its low byte, and the result comes back as a signed byte. So 200 gives
// 200 - 256 = -56, 255 gives -1, and 0x141 has the low byte 0x41, 'A', which folds to 'a'.
TEST(String, TolowerFoldsOnlyAsciiCapitalsOfTheLowByte) {
    struct Case {
        int in, out;
    };
    const Case cases[] = {
        {'A', 'a'}, {'Z', 'z'},      {'a', 'a'},  {'@', '@'},     {'[', '['},  {'0', '0'},  {0, 0},
        {200, -56}, {0xC9, -55},     {-56, -56},  {0x141, 'a'},   {0x100 + 'Z', 'z'}, {255, -1}, {0x7F, 0x7F},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, ZORV_tolower(c.in)) << c.in;
}

TEST(String, StruprConvertsInPlace) {
    // This must be an array and not a pointer to a literal, since the conversion writes into it.
    // The 0xE9 byte sits between two letters to show that it is left alone while the 'z' after it
    // is still converted.
    char text[] = "http://Host:80/a\xE9z";
    EXPECT_EQ(text, ZORV_strupr(text));
    EXPECT_STREQ("HTTP://HOST:80/A\xE9Z", text);
    char empty[] = "";
    EXPECT_EQ(empty, ZORV_strupr(empty));
}

// Row type shared by the comparison tests. The strcmp test ignores n and sets it to 0; the other
// two pass it on as the limit.
struct CompareCase {
    const char* a;
    const char* b;
    int n;          // for the counted forms
    int expected;   // the exact difference
};

TEST(String, StrcmpReturnsTheSignedByteDifference) {
    // When one string is a prefix of the other, the difference is taken against the NUL: "abc"
    // against "ab" gives 'c' - 0, and the swapped order gives -'c'.
    const CompareCase cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", 0, 'c' - 'd'},
        {"abc", "ab", 0, 'c'},
        {"ab", "abc", 0, -'c'},
        {"", "", 0, 0},
        {"", "a", 0, -'a'},
        // 0xE9 is -23 as a signed byte: below 'e', unlike the standard function.
        {"caf\xE9", "cafe", 0, -23 - 'e'},
        {"\x80", "\x7F", 0, -128 - 127},
        {"\xFF", "\x01", 0, -2},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(c.expected, ZORV_strcmp(c.a, c.b));
    }
    // The two functions disagree in sign on the same pair. With signed bytes the difference is -23
    // - 101 = -124; the standard function compares unsigned values, 233 against 101, and reports
    // the first string as greater.
    EXPECT_LT(ZORV_strcmp("caf\xE9", "cafe"), 0);
    EXPECT_GT(strcmp("caf\xE9", "cafe"), 0) << "the standard function orders the other way";
}

TEST(String, StrncmpAlwaysComparesTheFirstPair) {
    // A limit of 0 or less acts like a limit of 1. "xyz" against "ayz" gives 'x' - 'a' = 23, while
    // "xyz" against "xbz" gives 0, because the comparison ends after the equal first pair.
    const CompareCase cases[] = {
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, 'c' - 'd'},
        {"abc", "abd", 100, 'c' - 'd'},
        {"xyz", "ayz", 0, 'x' - 'a'},   // n = 0 still compares the first pair
        {"xyz", "ayz", -5, 'x' - 'a'},
        {"xyz", "xbz", 0, 0},
        {"abc", "abc", 10, 0},
        {"ab", "abc", 3, -'c'},
        {"ab", "abc", 2, 0},
        {"\xE9", "e", 1, -23 - 'e'},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " n=" << c.n);
        EXPECT_EQ(c.expected, ZORV_strncmp(c.a, c.b, c.n));
    }
}

TEST(String, CaseInsensitiveComparisonsFoldAsciiLetters) {
    // The row with the empty string shows the direction of folding: the result is -'a' = -97,
    // where folding to capitals would give -65. The last row shows that 0xC9 and 0xE9 stay
    // different, -55 + 23 = -32, since only ASCII letters fold.
    const CompareCase cases[] = {
        {"HTTP://", "http://", 7, 0},
        {"HTTP://host", "http://HOST", 100, 0},
        {"Icy-MetaInt", "icy-metaint", 11, 0},
        {"abc", "ABD", 3, 'c' - 'd'},
        {"abc", "ABD", 2, 0},
        {"Xyz", "ayz", 0, 'x' - 'a'},
        {"", "A", 1, -'a'},
        {"[", "{", 1, '[' - '{'},   // not letters: no folding
        {"\xC9", "\xE9", 1, -55 - (-23)},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " n=" << c.n);
        EXPECT_EQ(c.expected, ZORV_strnicmp(c.a, c.b, c.n));
        // The uncounted form has no limit, so the expected value carries over only when n reaches
        // the terminator of at least one string. "abc" against "ABD" with n = 2 expects 0, but
        // without a limit the third letters would differ, so that row is left out here.
        if (c.n >= static_cast<int>(strlen(c.a)) + 1 || c.n >= static_cast<int>(strlen(c.b)) + 1) {
            EXPECT_EQ(c.expected, ZORV_stricmp(c.a, c.b));
        }
    }
    EXPECT_EQ(0, ZORV_stricmp("MiXeD", "mixed"));
    EXPECT_EQ('a' - 'b', ZORV_stricmp("A", "B"));
}

TEST(String, StrchrNeverFindsTheTerminatorAndMatchesSignedBytes) {
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the 'c' would become part of the escape.
    const char* text = "ab\xE9" "cb";
    struct Case {
        int c;
        int index;  // -1 for null
    };
    // The searched value is not narrowed to a character. -23 matches the byte 0xE9 at index 2, but
    // 0xE9 as the integer 233 equals no signed byte and finds nothing. Searching for 0 gives null,
    // where the standard function would return the terminator.
    const Case cases[] = {{'a', 0}, {'b', 1}, {'c', 3}, {'z', -1}, {0, -1}, {-23, 2}, {0xE9, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        char* found = ZORV_strchr(text, c.c);
        if (c.index < 0) {
            EXPECT_EQ(nullptr, found);
        } else {
            EXPECT_EQ(text + c.index, found);
        }
    }
    EXPECT_EQ(nullptr, ZORV_strchr("", 0));
}

TEST(String, MemcmpZeroIsReliableTheSignIsNot) {
    struct Case {
        const char* a;
        const char* b;
        int n, expected;
    };
    // The non-zero results equal the byte difference wrapped to a signed byte: 0x00 - 0x80 gives
    // -128, and 0x01 - 0xFF gives 2. The latter calls 0x01 the greater, against the unsigned
    // order, so callers may test only for zero. A count of zero or less compares nothing and gives
    // 0.
    const Case cases[] = {
        {"same", "same", 4, 0},
        {"abcX", "abcY", 3, 0},
        {"abcX", "abcY", 4, -1},
        {"abc", "xyz", 0, 0},
        {"abc", "xyz", -3, 0},
        {"\x00", "\x80", 1, -128},
        {"\xFF", "\x00", 1, -1},
        {"\x01", "\xFF", 1, 2},
        {"a\0b", "a\0c", 3, -1},   // NULs are ordinary bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n);
        EXPECT_EQ(c.expected, ZORV_memcmp(c.a, c.b, c.n));
    }
}

TEST(String, StrstrFindsTheFirstOccurrence) {
    // "AIFF" stands at 8 and again at 16, so a search that returned the last match would fail. The
    // last pattern in the table is the whole text plus one character, which makes the match run
    // into the terminator and fail there.
    const char* text = "FORMxxxxAIFFCOMMAIFF";
    struct Case {
        const char* pattern;
        int index;  // -1 for null
    };
    const Case cases[] = {{"", 0},      {"FORM", 0},  {"AIFF", 8},  {"COMM", 12}, {"FF", 10},
                          {"AIFFX", -1}, {"F", 0},    {"IFF", 9},   {"FORMxxxxAIFFCOMMAIFF", 0},
                          {"FORMxxxxAIFFCOMMAIFFx", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        char* found = ZORV_strstr(text, c.pattern);
        if (c.index < 0) {
            EXPECT_EQ(nullptr, found);
        } else {
            EXPECT_EQ(text + c.index, found);
        }
    }
    EXPECT_EQ(nullptr, ZORV_strstr("", "a"));
    const char* empty = "";
    EXPECT_EQ(empty, ZORV_strstr(empty, ""));
}

TEST(String, MemmoveHandlesOverlapBothWays) {
    struct Case {
        int dest, src, n;
        const char* expected;
    };
    // The first two rows need opposite copy directions. Copying the first one upwards from its
    // lowest byte would read positions already overwritten and give "abababahij"; copying the
    // second downwards from its highest byte would spoil it in the same way.
    const Case cases[] = {
        {2, 0, 5, "abab" "cdehij"},  // destination above the source, overlapping
        {0, 2, 5, "cdefgfghij"},     // below, overlapping
        {5, 0, 5, "abcdeabcde"},     // adjacent
        {0, 0, 10, "abcdefghij"},
        {3, 1, 0, "abcdefghij"},     // nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dest << "<-" << c.src << " " << c.n);
        char buffer[11] = "abcdefghij";
        EXPECT_EQ(buffer + c.dest, ZORV_memmove(buffer + c.dest, buffer + c.src, c.n));
        EXPECT_STREQ(c.expected, buffer);
    }
}

TEST(String, EatwhiteSkipsSpacesTabsAndLineFeedsOnly) {
    struct Case {
        const char* text;
        int skipped;
    };
    const Case cases[] = {{"abc", 0}, {"  abc", 2}, {"\t\n abc", 3}, {"\r\nabc", 0}, {" \rabc", 1},
                          {"   ", 3}, {"", 0},      {"\v x", 0},     {"\f", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The cast only satisfies the parameter type. The texts are string literals, so the
        // function must not write through the pointer.
        char* text = const_cast<char*>(c.text);
        EXPECT_EQ(text + c.skipped, ZORV_eatwhite(text));
    }
}

TEST(String, AtoiSumsEveryByteAsADigitWithoutSignOrStop) {
    struct Case {
        const char* text;
        int expected;
    };
    // Each byte adds its value minus 48 to ten times the sum so far. "-5" gives (45 - 48) * 10 + 5
    // = -25, " 5" gives -155 and "1a" gives 10 + 49 = 59. Callers must pass digits only to get the
    // number they expect.
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"128", 128},
        {"0042", 42},
        {"2147483647", 2147483647},
        {"4294967296", 0},          // 32-bit wrap-around
        {"4294967297", 1},
        {"", 0},
        {"-5", ('-' - 48) * 10 + 5},   // not -5
        {" 5", (' ' - 48) * 10 + 5},   // blanks are not skipped
        {"1a", 10 + ('a' - 48)},       // no stop at a non-digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, ZORV_atoi(c.text));
    }
    EXPECT_NE(-5, ZORV_atoi("-5"));
    EXPECT_EQ(0, ZORV_atoi(nullptr));
}

TEST(String, StrdupCopiesIntoThePool) {
    const zorvhost::PoolMode modes[] = {zorvhost::PoolMode::Callback, zorvhost::PoolMode::Block};
    for (zorvhost::PoolMode mode : modes) {
        zorvhost::HostGlobal host(mode, 1 << 16, 32);
        // The checks are relative to this count, so whatever the host already holds does not
        // matter. The copies add 1 byte for the empty text and 14 + 1 for the other, 16 in all,
        // and freeing both must bring the count back.
        int before = host.pool().bytesInUse;
        char* empty = ZORV_strdup("");
        ASSERT_NE(nullptr, empty);
        EXPECT_EQ(0, empty[0]);
        EXPECT_EQ(1, host.pool().getSize(empty, "t", 1)) << "a one-byte block holding the NUL";
        char* copy = ZORV_strdup("a text to copy");
        ASSERT_NE(nullptr, copy);
        EXPECT_STREQ("a text to copy", copy);
        EXPECT_EQ(15, host.pool().getSize(copy, "t", 1));
        EXPECT_EQ(before + 16, host.pool().bytesInUse);
        host.pool().free(empty, "t", 1, 0);
        host.pool().free(copy, "t", 1, 0);
        EXPECT_EQ(before, host.pool().bytesInUse);
    }
}

TEST(String, StrdupOfAnExhaustedPoolIsNull) {
    zorvtest::FailingPool failing;
    failing.failAt(1, true);
    EXPECT_EQ(nullptr, ZORV_strdup("no room"));
    // The global pointer is shared by the whole test program and must be put back before the test
    // ends. The check in between is an EXPECT, which continues after a failure, so the restoring
    // line is still reached.
    ZORV::Global* saved = ZORV::gGlobal;
    ZORV::gGlobal = nullptr;
    EXPECT_EQ(nullptr, ZORV_strdup("no pool"));
    ZORV::gGlobal = saved;
}

}  // namespace
