// A stop signal in the middle of the work: the tool runs as its own process,
// the signal comes once its output has begun, and what it leaves must be a
// valid file of what it wrote (a WAV header whose sizes match its bytes),
// with the exit code 128 + the signal and one line naming it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "aiff_writer.h"
#include "cd_sim/sim_client.h"
#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

using zorvtest::aiff::Bytes;
using zorvtest::RunningProgram;

const int kWaitMs = 20000;   // bounds every wait; the runs take far less

struct StopSignal {
    int number;
    const char* name;
};
const StopSignal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

std::vector<std::string> withTool(std::vector<std::string> args) {
    args.insert(args.begin(), ZORV_TOOL_PATH);
    return args;
}

// The byte count the "stopped by SIG after N bytes" line gives.
uint64_t stoppedBytes(const std::string& err, const std::string& prefix, const char* signalName) {
    const std::string head = prefix + "stopped by " + signalName + " after ";
    const size_t at = err.find(head);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(err.substr(at + head.size()));
}


TEST(Stop, DecodeWaitingOnASilentPipeLeavesAWavOfWhatWasDecoded) {
    const uint32_t frames = 200000;
    const Bytes samples = zorvtest::aiff::patternSamples(16, 2, frames);
    const std::string aiff = asText(zorvtest::aiff::AiffWriter().comm(2, frames, 16, 44100).ssnd(samples).bytes());
    const std::string decoded = asText(zorvtest::aiff::reverseEachSample(samples, 2));
    for (const StopSignal& stop : kSignals) {
        SCOPED_TRACE(stop.name);
        TempDir dir;
        const std::string out = dir.file("out.wav");
        HeldPipe feed(aiff.substr(0, 300000));   // then silence, the pipe held open
        RunningProgram tool(withTool({"decode", "-", out}), {}, dir.path(), feed.readFd());
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(tool.waitForFileSize(out, 44 + 65536, kWaitMs)) << "no sound was written";
        tool.signal(stop.number);
        const ProgramRun run = tool.finish(kWaitMs);
        EXPECT_EQ(128 + stop.number, run.exitCode) << run.err;
        const WavFile wav = parseWav(readAll(out));
        EXPECT_EQ("", wav.error);
        EXPECT_GE(wav.dataSize, 65536u);
        EXPECT_EQ(decoded.substr(0, wav.dataSize), wav.data);
        EXPECT_EQ(wav.dataSize, stoppedBytes(run.err, "zorv: decode: ", stop.name)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("; '" + out + "' holds them\n")) << run.err;
    }
}

TEST(Stop, RipOfASlowDriveLeavesAWavOfTheSectorsRead) {
    for (const StopSignal& stop : {kSignals[0], kSignals[1]}) {
        SCOPED_TRACE(stop.name);
        TempDir dir;
        // 3000 sectors at 4 ms a request: long enough to be caught midway.
        std::ofstream(dir.file("disc")) << zorvcdsim::discConfig("cdrom", {0}, 3000, "read-delay 4\n");
        const std::string out = dir.file("track.wav");
        RunningProgram tool(withTool({"cd", "rip", "/dev/cdrom", "1", out}),
                            zorvtest::simulatedDriveEnv(ZORV_CDSIM_PATH, dir.file("disc")), dir.path());
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(tool.waitForFileSize(out, 44 + 2 * 65536, kWaitMs)) << "no sound was written";
        tool.signal(stop.number);
        const ProgramRun run = tool.finish(kWaitMs);
        EXPECT_EQ(128 + stop.number, run.exitCode) << run.err;
        const WavFile wav = parseWav(readAll(out));
        EXPECT_EQ("", wav.error);
        EXPECT_LT(wav.dataSize, 3000u * 2352u) << "the header claims only what was written";
        EXPECT_EQ(wav.dataSize, stoppedBytes(run.err, "zorv: cd: ", stop.name)) << run.err;
        // A ramp disc: each 4-byte frame holds its index + 1.
        for (size_t frame = 0; frame < wav.data.size() / 4; frame += 997)
            ASSERT_EQ(frame + 1, zorvcdsim::frameAt(reinterpret_cast<const unsigned char*>(wav.data.data()) + 4 * frame));
        EXPECT_EQ(std::string::npos, run.out.find("track 1:")) << "no closing line for a rip that did not finish";
    }
}

TEST(Stop, StreamWaitingOnAStalledServerKeepsEveryByteReceived) {
    std::string sound(100000, '\0');
    for (size_t i = 0; i < sound.size(); i++) sound[i] = static_cast<char>(i * 7 + i / 251);
    // With the default time-out and with none at all (0: the wait has no
    // bound, and the stop alone ends it).
    for (const char* timeout : {"5000", "0"}) {
        SCOPED_TRACE(std::string("--timeout ") + timeout);
        zorvtest::HttpTestServer server;
        ASSERT_TRUE(server.ok());
        server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + sound).stall());
        TempDir dir;
        const std::string out = dir.file("live.mp3");
        RunningProgram tool(withTool({"stream", server.url("/live"), "--timeout", timeout, "-o", out}), {}, dir.path());
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(tool.waitForFileSize(out, 65536, kWaitMs)) << "no sound was written";
        tool.signal(SIGINT);
        const ProgramRun run = tool.finish(kWaitMs);
        EXPECT_EQ(130, run.exitCode) << run.err;
        const std::string kept = readAll(out);
        EXPECT_EQ(sound.substr(0, kept.size()), kept);
        EXPECT_EQ(kept.size(), stoppedBytes(run.err, "zorv: stream: ", "SIGINT")) << run.err;
        EXPECT_NE(std::string::npos, run.out.find("received " + std::to_string(kept.size()) + " bytes in ")) << run.out;
    }
}

}  // namespace
}  // namespace tooltest
