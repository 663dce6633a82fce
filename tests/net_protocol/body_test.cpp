// Response bodies from byte strings: every framing, cut at every point and
// received in pieces of every size, delivers every byte that came and tells
// a cut body from one that ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zorv_base.h"
#include "net/body.h"
#include "net/head.h"

namespace {

using ZORV::net::BodyState;
using ZORV::net::kUnknownBodyLength;
using ZORV::net::MemoryInput;

// Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, the
// letters repeat after 26 bytes, so a byte lost, doubled or swapped with its neighbour changes the
// text.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

std::string hex(size_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%zx", value);
    return text;
}

// Wraps the sound in chunks, each with an extension on its size line that the reader has to skip.
// 300 bytes in chunks of 64 give four lines of "40" and a last one of "2c". The chunk size must
// not be zero, or the loop would not advance. Without lastChunk the closing zero chunk and its
// trailer are left out.
std::string chunked(const std::string& sound, size_t chunk, bool lastChunk) {
    std::string out;
    for (size_t at = 0; at < sound.size(); at += chunk) {
        std::string piece = sound.substr(at, chunk);
        out += hex(piece.size()) + ";ext=1\r\n" + piece + "\r\n";
    }
    if (lastChunk) out += "0\r\nTrailer: yes\r\n\r\n";
    return out;
}

// Copies each block by its length, not up to a zero byte, so the padding is kept and the tests can
// check the full block size.
struct Blocks : ZORV::net::MetadataSink {
    std::vector<std::string> texts;
    void block(char* text, unsigned int length) override { texts.push_back(std::string(text, length)); }
};

struct Outcome {
    std::string sound;
    int result = 0;
    std::vector<std::string> blocks;
};

// Reads the body to its end the way the stream file does: read after read
// until one gives no bytes or fails.
Outcome readBody(const std::string& wire, BodyState state, unsigned int piece, unsigned int ask) {
    // The state came in by value, so reading changes this copy and the caller's framing can be
    // used again for the next run.
    MemoryInput input(wire.data(), static_cast<unsigned int>(wire.size()), piece);
    std::vector<char> meta(ZORV::net::kMetadataBlockSize);
    // Without an interval the metadata buffer stays null. Otherwise it points into a local vector,
    // which outlives the reads below.
    if (state.metaInterval) state.metaBuffer = meta.data();
    Blocks blocks;
    Outcome out;
    std::vector<char> buffer(ask);
    // The bound makes a reader that keeps giving bytes end in a failed comparison instead of a
    // hang.
    for (int calls = 0; calls < 1000000; calls++) {
        unsigned int got = 0;
        out.result = ZORV::net::readSound(input, state, buffer.data(), ask, &got, &blocks);
        // Bytes are added before the result is looked at, so sound delivered together with an
        // error still counts.
        out.sound.append(buffer.data(), got);
        if (out.result != ZORV_OK || got == 0) break;
    }
    out.blocks = blocks.texts;
    return out;
}

// Everything not set here is zero, which also means no metadata interval; the metadata tests set
// that afterwards.
BodyState plainState(unsigned int length, bool isChunked) {
    BodyState state = {};
    state.length = length;
    state.chunked = isChunked;
    return state;
}

TEST(BodyFraming, EveryCutOfEveryFramingDeliversWhatCameAndTellsACutFromAnEnd) {
    const std::string sound = pattern(300);
    struct Framing {
        const char* what;
        std::string wire;
        BodyState state;
        int endResult;  // read to its end, whole
    };
    // A body of known length ends with an end-of-file error once all its bytes are read. The other
    // two end with success and no bytes.
    const Framing framings[] = {
        {"known length", sound, plainState(300, false), ZORV_ERR_FILE_EOF},
        {"chunked", chunked(sound, 64, true), plainState(kUnknownBodyLength, true), ZORV_OK},
        {"until the close", sound, plainState(kUnknownBodyLength, false), ZORV_OK},
    };
    for (const Framing& f : framings) {
        // A chunked body is whole once its last chunk's size has come: the
        // trailer adds no sound.
        const size_t wholeAt = f.state.chunked ? f.wire.find("0\r\nTrailer") + 1 : f.wire.size();
        // Runs up to and including the full size, so the uncut body is tested as well, and starts
        // with an empty one.
        for (size_t cut = 0; cut <= f.wire.size(); cut++) {
            const std::string wire = f.wire.substr(0, cut);
            for (unsigned int piece : {0u, 1u, 5u}) {
                SCOPED_TRACE(std::string(f.what) + ", cut at " + std::to_string(cut) + ", piece " +
                             std::to_string(piece));
                Outcome out = readBody(wire, f.state, piece, 100);
                const bool whole = cut >= wholeAt;
                // Every sound byte that came arrives, in order, once.
                ASSERT_EQ(sound.substr(0, out.sound.size()), out.sound);
                if (whole) {
                    EXPECT_EQ(f.endResult, out.result);
                    EXPECT_EQ(sound.size(), out.sound.size());
                } else if (f.state.chunked || f.state.length != kUnknownBodyLength) {
                    // The length or the chunking promised more than came, so the end counts as a
                    // broken connection. How much sound arrived is not checked here, just that it
                    // matches the start of the original.
                    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, out.result);
                } else {
                    // Nothing in this framing announces the length, so a cut cannot be told from
                    // the regular end, and every byte before it is sound.
                    EXPECT_EQ(ZORV_OK, out.result);
                    EXPECT_EQ(cut, out.sound.size());
                }
            }
        }
    }
}

// All four chunks of 50 bytes are complete and all sound arrives; the missing zero chunk alone
// turns the end into an error.
TEST(BodyFraming, ChunkedWithoutItsLastChunkIsCut) {
    const std::string sound = pattern(200);
    Outcome out = readBody(chunked(sound, 50, false), plainState(kUnknownBodyLength, true), 0, 64);
    EXPECT_EQ(sound, out.sound);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, out.result);
}

TEST(BodyFraming, BrokenChunkLinesFailAndStayFailed) {
    // The first size needs 33 bits, the second has 40 digits, and the third is longer than the
    // line buffer.
    const std::string lines[] = {"1FFFFFFFF\r\n", std::string(40, 'f') + "\r\n",
                                 std::string(ZORV::net::kHeadLineSize + 10, '1') + "\r\n"};
    for (const std::string& line : lines) {
        std::string wire = "2\r\nok\r\n" + line + "more";
        MemoryInput input(wire.data(), static_cast<unsigned int>(wire.size()));
        BodyState state = plainState(kUnknownBodyLength, true);
        char buffer[16];
        unsigned int got = 0;
        // The good chunk is delivered with success although a broken line follows; the error waits
        // for the next call.
        EXPECT_EQ(ZORV_OK, ZORV::net::readSound(input, state, buffer, sizeof(buffer), &got, nullptr));
        EXPECT_EQ(2u, got);
        // The second round shows that the failure is remembered in the state: the reader must not
        // pick up again at "more" and pass it on as sound.
        for (int again = 0; again < 2; again++) {
            EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, ZORV::net::readSound(input, state, buffer, sizeof(buffer), &got, nullptr));
            EXPECT_EQ(0u, got);
        }
    }
}

// Builds a block as a count of 16 byte units followed by the text, padded with zeros. For 20
// characters, (20 + 15) / 16 = 2 units, so 32 bytes with 12 zeros at the end.
std::string icyBlock(const std::string& text) {
    size_t units = (text.size() + 15) / 16;
    std::string out(1, static_cast<char>(units));
    out += text;
    out.append(units * 16 - text.size(), '\0');
    return out;
}

TEST(IcyMetadata, BlocksAreTakenOutAtTheirIntervalAcrossChunksAndReceives) {
    const unsigned int interval = 37;
    const std::string sound = pattern(interval * 4);
    const std::string titles[] = {"StreamTitle='A - B';", "", "StreamTitle='" + std::string(200, 't') + "';"};
    std::string wire;
    for (int i = 0; i < 4; i++) {
        wire += sound.substr(i * interval, interval);
        // A single zero byte stands for a block without text. No block follows the fourth stretch
        // of sound, so the body ends just where a length byte would be due, and that must still
        // count as a regular end.
        if (i < 3) wire += titles[i].empty() ? std::string(1, '\0') : icyBlock(titles[i]);
    }
    for (bool isChunked : {false, true}) {
        for (unsigned int piece : {0u, 1u, 3u, 64u}) {
            for (unsigned int ask : {1u, 10u, 37u, 4096u}) {
                SCOPED_TRACE(std::to_string(isChunked) + " piece " + std::to_string(piece) + " ask " +
                             std::to_string(ask));
                BodyState state = plainState(kUnknownBodyLength, isChunked);
                state.metaInterval = interval;
                state.metaCountdown = interval;
                // Chunks of 11 bytes cut through sound, length bytes and blocks.
                Outcome out = readBody(isChunked ? chunked(wire, 11, true) : wire, state, piece, ask);
                EXPECT_EQ(ZORV_OK, out.result);
                EXPECT_EQ(sound, out.sound);
                ASSERT_EQ(3u, out.blocks.size());
                EXPECT_EQ(std::string("StreamTitle='A - B';", 20), out.blocks[0].substr(0, 20));
                // The empty block is reported too, with length 0, which is why three blocks are
                // expected.
                EXPECT_EQ("", out.blocks[1]);
                // The text has 13 + 200 + 2 = 215 characters, which round up to 14 units of 16
                // bytes.
                EXPECT_EQ(224u, out.blocks[2].size());
            }
        }
    }
}

TEST(IcyMetadata, ACutBlockFails) {
    // The length byte 5 promises 80 bytes, but only 16 follow. The sound before the block is kept,
    // and the partial block must not reach the sink.
    std::string wire = pattern(10) + "\x05" + "StreamTitle='cut";
    BodyState state = plainState(kUnknownBodyLength, false);
    state.metaInterval = 10;
    state.metaCountdown = 10;
    Outcome out = readBody(wire, state, 0, 100);
    EXPECT_EQ(pattern(10), out.sound);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, out.result);
    EXPECT_TRUE(out.blocks.empty());
}

TEST(IcyMetadata, ValuesAreCutAtTheirQuote) {
    struct Case {
        const char* block;
        const char* key;
        bool found;
        const char* value;
    };
    // A quote followed by a semicolon ends the value, so the one inside "It's" is kept. Failing
    // that a plain quote ends it, and with no closing quote the value runs to the end of the
    // block.
    const Case cases[] = {
        {"StreamTitle='A - B';StreamUrl='u';", "StreamTitle='", true, "A - B"},
        {"StreamTitle='It's';", "StreamTitle='", true, "It's"},
        {"StreamTitle='no end", "StreamTitle='", true, "no end"},
        {"StreamTitle='quote' at end", "StreamTitle='", true, "quote"},
        {"StreamUrl='x';", "StreamTitle='", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        char value[64] = "";
        EXPECT_EQ(c.found, ZORV::net::metadataValue(c.block, c.key, value));
        if (c.found) {
            EXPECT_STREQ(c.value, value);
        }
    }
}

}  // namespace
