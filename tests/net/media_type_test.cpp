// The format hint a Content-Type names.
#include <gtest/gtest.h>

#include <string>

#include "net/media_type.h"

namespace {

using ZORV::net::formatHintOfMediaType;

// Each row gives a header value and its expected hint. Matching ignores case, surrounding blanks
// and parameters after the semicolon, but the type must match whole: both "audio/aac2" and
// "audio/aa" expect no hint.
TEST(MediaType, FormatHintOfEachType) {
    const struct {
        const char* value;
        int hint;
    } cases[] = {
        {"audio/aac", ZORV::net::kFormatHintAac},
        {"audio/aacp", ZORV::net::kFormatHintAac},
        {"AUDIO/AACP", ZORV::net::kFormatHintAac},
        {"audio/x-aac", ZORV::net::kFormatHintAac},
        {"audio/ogg", ZORV::net::kFormatHintOgg},
        {"application/ogg", ZORV::net::kFormatHintOgg},
        {"audio/ogg; codecs=opus", ZORV::net::kFormatHintOgg},
        {"audio/opus", ZORV::net::kFormatHintOgg},
        {"audio/mpeg", ZORV::net::kFormatHintMp3},
        {" audio/mpeg ;charset=x", ZORV::net::kFormatHintMp3},
        {"audio/mp3", ZORV::net::kFormatHintMp3},
        {"audio/x-scpls", ZORV::net::kFormatHintNone},
        {"audio/aac2", ZORV::net::kFormatHintNone},
        {"audio/aa", ZORV::net::kFormatHintNone},
        {"text/html", ZORV::net::kFormatHintNone},
        {"", ZORV::net::kFormatHintNone},
    };
    // The value itself is the failure message, so the failing row can be found in the output.
    for (const auto& c : cases) {
        EXPECT_EQ(c.hint, formatHintOfMediaType(c.value, std::string(c.value).size())) << c.value;
    }
    // A null value gives no hint even when its length claims 5 bytes.
    EXPECT_EQ(ZORV::net::kFormatHintNone, formatHintOfMediaType(nullptr, 5));
    // "audio/aacp" is exactly 10 bytes, so reading past the given length would take in "XYZ" and
    // miss the match.
    EXPECT_EQ(ZORV::net::kFormatHintAac, formatHintOfMediaType("audio/aacpXYZ", 10));
}

}  // namespace
