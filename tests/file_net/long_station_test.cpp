// A station of unknown length that plays on past 4 GiB (about 30 hours at
// 320 kbit/s), here as fast as loopback carries it: positions wrap, reading
// goes on, and the sound arrives exactly, metadata blocks taken out.
#include <cstring>
#include <string>
#include <vector>

#include "net_fixture.h"

namespace {

using zorvtest::ServerScript;

const unsigned kInterval = 16000;
const unsigned kIntervals = 7;  // 112000 sound bytes a period: no divisor of 2^32

std::string soundPeriod() {
    std::string out;
    for (unsigned i = 0; i < kIntervals; i++) out += zorvtest::patternBytes(kInterval, 40 + i);
    return out;
}

// The same period as it travels: each interval followed by an empty block.
std::string wirePeriod(const std::string& sound) {
    std::string out;
    for (unsigned i = 0; i < kIntervals; i++) out += sound.substr(i * kInterval, kInterval) + std::string(1, '\0');
    return out;
}

bool matches(const std::string& period, uint64_t offset, const char* bytes, size_t count) {
    while (count > 0) {
        size_t at = static_cast<size_t>(offset % period.size());
        size_t piece = count < period.size() - at ? count : period.size() - at;
        if (memcmp(bytes, period.data() + at, piece) != 0) return false;
        bytes += piece;
        offset += piece;
        count -= piece;
    }
    return true;
}

class LongStationTest : public zorvtest::NetFileTest {};

TEST_F(LongStationTest, PlaysOnPastFourGibibytes) {
    const std::string sound = soundPeriod();
    const std::string wire = wirePeriod(sound);
    const uint64_t soundBytes = (1ull << 32) + (3u << 20);
    const uint64_t wireBytes = soundBytes / kInterval * (kInterval + 1) + soundBytes % kInterval;
    server.setRecording(false);
    server.add(ServerScript()
                   .send(zorvtest::responseHead("ICY 200 OK", {"icy-name:Long", "icy-metaint:16000"}))
                   .generate(wireBytes, [&wire](char* out, size_t room, uint64_t offset) {
                       size_t made = 0;
                       while (made < room) {
                           size_t at = static_cast<size_t>((offset + made) % wire.size());
                           size_t piece = room - made < wire.size() - at ? room - made : wire.size() - at;
                           memcpy(out + made, wire.data() + at, piece);
                           made += piece;
                       }
                       return made;
                   }));
    // Single-buffered: the double-buffered reading across the wrap is shown
    // with an endless device in the file tests, which run it much faster.
    ASSERT_EQ(ZORV_OK, open("/live"));

    std::vector<char> buffer(1 << 20);
    uint64_t offset = 0;
    int result = ZORV_OK;
    while (result == ZORV_OK) {
        unsigned int got = 0;
        result = file.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got);
        ASSERT_TRUE(matches(sound, offset, buffer.data(), got)) << "wrong sound at byte " << offset;
        offset += got;
        if (got == 0) break;
    }
    EXPECT_EQ(soundBytes, offset);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
}

}  // namespace
