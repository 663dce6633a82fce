// Sources of sound bytes on every kind of device the file layer reads: a disk
// file, a pipe, a network stream from the loopback server (plain, with a
// known length, with interleaved metadata, chunked) and a track on the
// simulated CD drive. Each source can be opened any number of times and
// delivers the same bytes every time, so that a double-buffered reading can
// be compared with a single-buffered one of the same source.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "temp_dir.h"
#include "host_global.h"
#include "http_test_server.h"
#include "pattern.h"
#include "read_all.h"

namespace dbtest {

typedef std::vector<unsigned char> Bytes;

// The pattern (pattern.h) as a device's contents.
inline Bytes patternBytes(size_t count, unsigned int seed) { return zorvtest::patternOf<Bytes>(count, seed); }

// Where `got` first differs from `expected` (a difference in length included);
// empty when they are equal.
std::string firstDifference(const Bytes& got, const Bytes& expected, size_t offset = 0);

using TempDir = zorvtest::TempDir;

class Source {
public:
    virtual ~Source() = default;
    virtual std::string name() const = 0;
    virtual bool seekable() const = 0;
    // Opens the source afresh, at its first byte. The file stays owned by
    // the source; finish() ends it (also when a test fails half-way).
    virtual int open(ZORV::File** file) = 0;
    // Closes the file opened last and whatever feeds it; returns close's result.
    virtual int finish() = 0;
    const Bytes& truth() const { return truth_; }

protected:
    Bytes truth_;
};

// A seekable file on disk.
std::unique_ptr<Source> makeDiskSource(size_t bytes);

// A pipe fed by a writer thread in pieces of `piece` bytes. With `holdAfter`
// the writer stops after that many bytes and keeps the pipe open, silent,
// until the source is finished.
std::unique_ptr<Source> makePipeSource(size_t bytes, size_t piece, size_t holdAfter = SIZE_MAX);

enum class NetVariant {
    Plain,     // "ICY 200", no length: the stream ends when the server closes
    Length,    // "Content-Length:" gives the length
    Metadata,  // "icy-metaint:" with a title block every interval
    Chunked,   // chunked transfer coding with chunks of mixed sizes
};
const char* netVariantName(NetVariant variant);

// What one opening of a stream sends: the response head and its body as
// they go over the wire, and the sound bytes a reader must receive.
struct StreamWire {
    std::string head;
    std::string body;
    Bytes sound;
};
StreamWire streamWire(NetVariant variant, size_t soundBytes, unsigned int seed, unsigned int metaInterval = 8192);

// A stream served by a loopback server of its own; the body goes out in
// pieces so that fills meet data arriving bit by bit. With `stallAfter` the
// server falls silent after that many body bytes and keeps the connection.
std::unique_ptr<Source> makeNetSource(NetVariant variant, size_t bytes, size_t stallAfter = SIZE_MAX);
// The same over https, through the TLS test server in front of it.
std::unique_ptr<Source> makeSecureNetSource(NetVariant variant, size_t bytes, size_t stallAfter = SIZE_MAX);

// Track 2 of a disc in the simulated drive; `jitterCorrection` on and off.
// With correction on, the drive delivers some requests of the run late or
// early, which the track file must undo; `exactDrive` keeps it exact.
// `drive` adds lines to the simulated drive's configuration.
std::unique_ptr<Source> makeCdSource(bool jitterCorrection, unsigned int sectors, bool exactDrive = false,
                                     const std::string& drive = "");

using zorvtest::readAll;

// Waits, for at most 20 s, until no fill of the file is running or asked for.
bool waitForFills(ZORV::File& file);

// The number of threads of this process.
int processThreads();
// The same once threads that are just ending have gone: two counts 20 ms
// apart agree (at most 2 s of waiting).
int settledProcessThreads();
// Waits, for at most 20 s, until the process has `count` threads or fewer.
bool waitForThreads(int count);

// Each test begins with a host, no file threads and a CD layer at rest, and
// ends with every file thread released again.
class DoubleBufferTest : public ::testing::Test {
protected:
    DoubleBufferTest();
    ~DoubleBufferTest() override;
    static int fileThreadCount();

    zorvhost::HostGlobal host;
};

}  // namespace dbtest
