// A CD track file on the simulated drive, with functions that read whole tracks
// and to compare what came out with the disc.
#pragma once

#include <cstring>

#include "file_cdda/cdda_file.h"
#include "os_misc/os_misc.h"
#include "sim_client.h"

namespace cddatest {

using namespace ZORV;
const unsigned int S = kCddaSectorBytes;

inline unsigned int clockMs() {
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    return now;
}

struct Request {
    unsigned int lba;
    int frames;
    bool operator==(const Request& o) const { return lba == o.lba && frames == o.frames; }
};

inline std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "(" << r.lba << "," << r.frames << ")";
}

class CddaTest : public zorvcdsim::SimTest {
protected:
    void TearDown() override {
        file.close();   // also a file opened through reallyOpen alone
        file.releaseTags();
        SimTest::TearDown();
    }

    // Configures the drive, starts the CD layer and opens the file; the drive
    // counts as just used, so that selecting a track does not spin it up.
    void openDisc(const std::string& config, bool jitter, unsigned int* length = nullptr) {
        configure(config);
        ASSERT_EQ(ZORV_OK, file.init(false, jitter));
        unsigned int reported = 0;
        ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", &reported));
        if (length) *length = reported;
        file.lastReadTime = clockMs();
    }

    void selectTrack(unsigned int track) {
        file.lastReadTime = clockMs();
        ASSERT_EQ(ZORV_OK, file.openTrack(track));
    }

    // Reads through reallyRead in `chunk`-byte calls until the end of the track.
    std::vector<unsigned char> readToEnd(unsigned int chunk = 10000) {
        std::vector<unsigned char> out;
        std::vector<unsigned char> buffer(chunk);
        for (int calls = 0; calls < 1000000; calls++) {
            unsigned int got = 12345;
            int rc = file.reallyRead(buffer.data(), chunk, &got);
            EXPECT_TRUE(rc == ZORV_OK || rc == ZORV_ERR_FILE_EOF) << "result " << rc;
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            if (rc != ZORV_OK) break;
        }
        return out;
    }

    std::vector<Request> requests() {
        std::vector<Request> out;
        for (const ZorvCdSimRead& r : reads("/dev/cdrom")) out.push_back({r.lba, r.frames});
        return out;
    }

    CddaFile file;
};

// Where `got` first differs from `expected` (including a difference in length),
// described with the ramp frame numbers on both sides; empty when equal.
inline std::string firstDifference(const std::vector<unsigned char>& got, const std::vector<unsigned char>& expected) {
    size_t n = got.size() < expected.size() ? got.size() : expected.size();
    for (size_t i = 0; i < n; i++) {
        if (got[i] != expected[i]) {
            size_t f = i & ~static_cast<size_t>(3);
            return "byte " + std::to_string(i) + " (sector " + std::to_string(i / S) + "): frame " +
                   std::to_string(zorvcdsim::frameAt(&got[f])) + " instead of " +
                   std::to_string(zorvcdsim::frameAt(&expected[f]));
        }
    }
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size());
    return "";
}

}  // namespace cddatest
