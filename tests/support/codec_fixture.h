// Shared pieces of the codec tests: files delivered seekable (from disk) or
// as a stream that cannot seek (through a pipe), one sound opened on them
// through the plug-in loaded with dlopen, and small read helpers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aiff_writer.h"
#include "codec_aiff/codec.h"
#include "failing_pool.h"
#include "file/file.h"
#include "host_global.h"
#include "plugin_loader.h"
#include "sound.h"

namespace codectest {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

enum class Delivery { Disk, Pipe };
const char* deliveryName(Delivery delivery);

// The plug-in, loaded once per test program.
const zorvhost::PluginLoader& plugin();

// A file of the host's kind over the given bytes, already opened.
class DeliveredFile {
public:
    DeliveredFile() = default;
    ~DeliveredFile();
    DeliveredFile(const DeliveredFile&) = delete;
    DeliveredFile& operator=(const DeliveredFile&) = delete;

    int open(const Bytes& data, Delivery delivery);
    int openPath(const std::string& path);
    ZORV::File* file() { return file_.get(); }
    void close();

private:
    std::unique_ptr<zorvtest::aiff::TempDir> dir_;
    std::unique_ptr<zorvtest::aiff::PipeFeeder> feeder_;
    std::unique_ptr<ZORV::File> file_;
    bool open_ = false;
};

// One host with its pool, one file, one sound.
class CodecTest : public ::testing::Test {
protected:
    CodecTest() : sound_(&plugin()) {}
    ~CodecTest() override { sound_.close(); input_.close(); }

    // Delivers `data` and opens a sound on it; returns the open result.
    int openBytes(const Bytes& data, Delivery delivery = Delivery::Disk);
    int openWriter(const AiffWriter& writer, Delivery delivery = Delivery::Disk) {
        return openBytes(writer.bytes(), delivery);
    }
    int openPath(const std::string& path);

    const ZORV::ZORV_CODEC_WAVEFORMAT& format() { return *sound_.waveFormat(); }
    ZORV::CodecAIFF& codec() { return *sound_.codec(); }
    ZORV::File& file() { return *input_.file(); }

    // Reads with requests of `chunk` bytes until the codec reports the end
    // (or a failure, kept in `*last`), returning everything delivered.
    Bytes readAll(unsigned int chunk = 4096, int* last = nullptr, int maxCalls = 1 << 22);
    // One read of `bytes`; the delivered bytes are appended to `*out`.
    int readOnce(unsigned int bytes, Bytes* out);

    zorvhost::HostGlobal host_;
    DeliveredFile input_;
    zorvhost::Sound sound_;
};

// Runs a program without a shell; true when it exits with status 0.
bool runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
bool programAvailable(const std::string& name);
// Fails the test unless sox and sndfile-convert, the independent writers and
// decoders, are installed.
void expectIndependentTools();

// Opens `data` on a disk file with every allocation refused in turn (see
// sweepAllocationFailures); each open must succeed or give 40. `played` runs
// on each sound that opened, before it is closed.
zorvtest::SweepResult sweepOpenAllocations(const Bytes& data, const std::function<void(zorvhost::Sound&)>& played,
                                           bool* sawRefusal = nullptr);

}  // namespace codectest
