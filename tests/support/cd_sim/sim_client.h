// Test-side access to the simulated CD drive linked into the test program,
// and the fixture the CD tests share: a host global record, a configured
// drive, and a CD layer shut down again after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cd_sim.h"
#include "host_global.h"
#include "os_cdda/os_cdda.h"

namespace zorvcdsim {

// The drive's controls, with the drive put into the OS layer's table first
// (once is enough; again does no harm).
inline Control findControl() {
    zorv_cdsim_install();
    Control c;
    c.configure = &zorv_cdsim_configure;
    c.reads = &zorv_cdsim_reads;
    c.speeds = &zorv_cdsim_speeds;
    c.openDescriptors = &zorv_cdsim_open_descriptors;
    c.opens = &zorv_cdsim_opens;
    c.lastOpenFlags = &zorv_cdsim_last_open_flags;
    c.lastStatusArg = &zorv_cdsim_last_status_arg;
    c.discBytes = &zorv_cdsim_disc_bytes;
    return c;
}

const int kSector = 2352;

// One configured drive with a disc whose tracks start at the given sectors.
inline std::string discConfig(const std::string& drive, const std::vector<unsigned int>& trackLba,
                              unsigned int leadout, const std::string& extra = "") {
    std::string text = "dev " + drive + "\ndrive " + drive + "\ntracks";
    for (unsigned int lba : trackLba) text += " " + std::to_string(lba);
    text += "\nleadout " + std::to_string(leadout) + "\n" + extra;
    return text;
}

// The frame number a ramp disc's 4-byte frame holds (its absolute index + 1).
inline uint32_t frameAt(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZORV::ZORV_OS_CDDA_Shutdown();
    }
    void TearDown() override {
        ZORV::ZORV_OS_CDDA_Shutdown();
        if (sim.loaded()) sim.configure("", nullptr, 0);
    }

    void configure(const std::string& text) {
        char error[256] = {0};
        ASSERT_EQ(0, sim.configure(text.c_str(), error, sizeof(error))) << error;
    }

    std::vector<ZorvCdSimRead> reads(const char* drive) {
        int n = sim.reads(drive, nullptr, 0);
        std::vector<ZorvCdSimRead> out(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0) sim.reads(drive, out.data(), n);
        return out;
    }

    std::vector<ZorvCdSimSpeed> speeds(const char* drive) {
        int n = sim.speeds(drive, nullptr, 0);
        std::vector<ZorvCdSimSpeed> out(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0) sim.speeds(drive, out.data(), n);
        return out;
    }

    // The disc's true bytes of `sectors` sectors from `lba`.
    std::vector<unsigned char> truth(const char* drive, unsigned int lba, unsigned int sectors) {
        std::vector<unsigned char> out(static_cast<size_t>(sectors) * kSector);
        EXPECT_EQ(0, sim.discBytes(drive, static_cast<int64_t>(lba) * kSector, out.data(), static_cast<int>(out.size())));
        return out;
    }

    zorvhost::HostGlobal host;
    Control sim = findControl();
};

}  // namespace zorvcdsim
