/*
 * Builds sources of known sound bytes on a disk file, a pipe, a loopback stream and the simulated
 * CD drive. A source fixes its expected bytes in truth_ at construction, and open() then hands out
 * a new file object that reads them from the start. open() first calls finish(), so a source has
 * one file at a time and a pointer from an earlier open() is no longer valid. Around the sources
 * stand the wire encoder for streams, helpers that poll until fills and threads have settled, and
 * the test fixture that brings file threads and CD layer to rest.
 */
#include "double_buffer_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "disk_file.h"
#include "file/file_thread.h"
#include "file_cdda/cdda_file.h"
#include "file_net/net_file.h"
#include "net/net.h"
#include "os_cdda/os_cdda.h"
#include "os_misc/os_misc.h"
#include "sim_client.h"
#include "stream_file.h"
#include "tls_test_server.h"

namespace dbtest {

namespace {

// A pipe reader that goes away early must not kill the test with SIGPIPE.
const bool kPipeSignalIgnored = [] {
    // Runs during static initialisation and holds for the whole process. A write to a pipe without
    // a reader then returns -1, which ends the writer's loop in PipeSource.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

bool waitUntil(const std::function<bool()>& done, int limitMs = 20000) {
    // The limit adds up the sleeps alone: 20000 means 10000 rounds of 2 ms, plus whatever time
    // done() takes. One more check follows the last sleep.
    for (int waited = 0; waited < limitMs; waited += 2) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// ---------------------------------------------------------------------------

class DiskSource : public Source {
public:
    explicit DiskSource(size_t bytes) {
        truth_ = patternBytes(bytes, 11);
        path_ = dir_.write("sound.raw", truth_);
    }
    std::string name() const override { return "disk"; }
    bool seekable() const override { return true; }
    int open(ZORV::File** out) override {
        finish();
        file_.reset(new zorvhost::DiskFile());
        *out = file_.get();
        return file_->open(path_.c_str(), 0, false, nullptr);
    }
    int finish() override {
        // Without a file there is nothing to close, so open(), a test and the destructor may each
        // call this in any order.
        if (!file_) return ZORV_OK;
        int result = file_->close();
        file_.reset();
        return result;
    }
    ~DiskSource() override { finish(); }

private:
    TempDir dir_;
    std::string path_;
    std::unique_ptr<zorvhost::DiskFile> file_;
};

// ---------------------------------------------------------------------------

class PipeSource : public Source {
public:
    PipeSource(size_t bytes, size_t piece, size_t holdAfter) : piece_(piece), holdAfter_(holdAfter) {
        truth_ = patternBytes(bytes, 23);
    }
    ~PipeSource() override { finish(); }
    std::string name() const override { return "pipe"; }
    bool seekable() const override { return false; }

    int open(ZORV::File** out) override {
        finish();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return ZORV_ERR_FILE_BAD;
        int writeEnd = fds[1];
        released_ = false;
        writer_ = std::thread([this, writeEnd] {
            for (size_t at = 0; at < truth_.size();) {
                // With 10000 bytes, holdAfter 6000 and pieces of 4096, the writer sends 4096, then
                // min(4096, 6000 - 4096) = 1904, and waits here with the pipe open. A holdAfter of
                // at least the source's size is never met inside the loop: the writer closes its
                // end after the last byte, which the reader sees as the end.
                if (at >= holdAfter_) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    released_changed_.wait(lock, [this] { return released_; });
                    break;
                }
                size_t count = std::min({piece_, truth_.size() - at, holdAfter_ - at});
                ssize_t n = ::write(writeEnd, truth_.data() + at, count);
                if (n <= 0) break;   // the reader has gone
                at += static_cast<size_t>(n);
            }
            ::close(writeEnd);
        });
        file_.reset(new zorvhost::StreamFile(fds[0], true));
        *out = file_.get();
        return file_->open("pipe:sound", 0, false, nullptr);
    }

    int finish() override {
        int result = ZORV_OK;
        // The writer can be stuck in two places: in write() on a full pipe, which ends only once
        // the read end is closed or drained, and in the wait, which released_ ends. Both must be
        // dealt with before join(), or it would not return.
        if (file_) result = file_->close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            released_changed_.notify_all();
        }
        if (writer_.joinable()) writer_.join();
        file_.reset();
        return result;
    }

private:
    size_t piece_;
    size_t holdAfter_;
    std::mutex mutex_;
    std::condition_variable released_changed_;
    bool released_ = false;
    std::thread writer_;
    std::unique_ptr<zorvhost::StreamFile> file_;
};

// ---------------------------------------------------------------------------

std::string hex(size_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%zx", value);
    return text;
}

class NetSource : public Source {
public:
    NetSource(NetVariant variant, size_t bytes, size_t stallAfter, bool secure)
        : variant_(variant), stallAfter_(stallAfter) {
        wire_ = streamWire(variant, bytes, 37);
        truth_ = wire_.sound;
        if (secure) {
            zorvtest::TlsFrontOptions options;
            options.identity = zorvtest::sharedTestCertificates().good;
            front_.reset(new zorvtest::TlsFront(server_.port(), options));
        }
    }
    ~NetSource() override {
        finish();
        server_.stop();
    }
    std::string name() const override {
        return std::string(front_ ? "secure-stream-" : "stream-") + netVariantName(variant_);
    }
    bool seekable() const override { return false; }

    int open(ZORV::File** out) override {
        finish();
        zorvtest::ServerScript script;
        script.send(wire_.head);
        // stallAfter counts body bytes on the wire, framing included. In the metadata variant at
        // an interval of 8192, the first 9000 of them hold one title block of 49 bytes and so 8951
        // sound bytes.
        if (stallAfter_ < wire_.body.size()) script.sendInPieces(wire_.body.substr(0, stallAfter_), 16384, 1).stall();
        else script.sendInPieces(wire_.body, 16384, 1);
        server_.add(script);
        file_.reset(new ZORV::NetFile());
        *out = file_.get();
        if (front_) ZORV_Net_SetTrustAnchor(zorvtest::sharedTestCertificates().caFile().c_str());
        return file_->open(front_ ? front_->url("/live").c_str() : server_.url("/live").c_str(), 0, false, nullptr);
    }

    int finish() override {
        if (!file_) return ZORV_OK;
        int result = file_->close();
        file_.reset();
        ZORV_Net_SetTrustAnchor("");
        return result;
    }

private:
    NetVariant variant_;
    size_t stallAfter_;
    StreamWire wire_;
    zorvtest::HttpTestServer server_;
    std::unique_ptr<zorvtest::TlsFront> front_;
    std::unique_ptr<ZORV::NetFile> file_;
};

// ---------------------------------------------------------------------------

const unsigned int kCdTrackStart = 1000;

class CdSource : public Source {
public:
    CdSource(bool jitterCorrection, unsigned int sectors, bool exactDrive, const std::string& extra)
        : jitter_(jitterCorrection) {
        // Late and early requests well inside the run; the first two of a run
        // and its last come exactly, and no request lies more than the
        // alignment window (3 sectors) off the one before it.
        std::string drive =
            jitterCorrection && !exactDrive ? "shift 3 7052\nshift 5 -100\nshift 6 1236\nshift 7 -4000\n" : "";
        // Two tracks start at sectors 0 and 1000, and the disc ends `sectors` after the second
        // start, so truth_ holds exactly that second track. The caller's extra lines come last.
        config_ = zorvcdsim::discConfig("cdrom", {0, kCdTrackStart}, kCdTrackStart + sectors, "content noise 5\n" + drive + extra);
        configure();
        truth_.resize(static_cast<size_t>(sectors) * ZORV::kCddaSectorBytes);
        if (sim_.loaded())
            sim_.discBytes("/dev/cdrom", static_cast<int64_t>(kCdTrackStart) * ZORV::kCddaSectorBytes, truth_.data(),
                           static_cast<int>(truth_.size()));
    }
    ~CdSource() override { finish(); }
    std::string name() const override { return jitter_ ? "cd-jitter-corrected" : "cd"; }
    bool seekable() const override { return true; }

    int open(ZORV::File** out) override {
        finish();
        // Without the simulator truth_ holds only zeros, so the open is refused with an error.
        if (!sim_.loaded()) return ZORV_ERR_INVALID_PARAM;
        // The shifts are tied to request numbers, so a repeated reading meets the same ones only
        // when the count restarts.
        configure();   // the drive counts its requests afresh
        file_.reset(new ZORV::CddaFile());
        *out = file_.get();
        int result = file_->init(false, jitter_);
        if (result == ZORV_OK) result = file_->open("/dev/cdrom", 0, false, nullptr);
        if (result != ZORV_OK) return result;
        // Just used: selecting the track does not spin the drive up.
        ZORV_Time_Get(&file_->lastReadTime);
        return file_->openTrack(1);
    }

    int finish() override {
        if (!file_) return ZORV_OK;
        int result = file_->close();
        file_->releaseTags();
        file_.reset();
        return result;
    }

private:
    void configure() {
        char error[256] = {0};
        if (!sim_.loaded()) return;
        EXPECT_EQ(0, sim_.configure(config_.c_str(), error, sizeof(error))) << error;
    }

    bool jitter_;
    std::string config_;
    zorvcdsim::Control sim_ = zorvcdsim::findControl();
    std::unique_ptr<ZORV::CddaFile> file_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string firstDifference(const Bytes& got, const Bytes& expected, size_t offset) {
    // offset places a piece within the whole: a mismatch at index 10 of a piece starting at 8192
    // is reported as byte 8202. Lengths are compared only after the shared part agrees.
    size_t n = std::min(got.size(), expected.size());
    for (size_t i = 0; i < n; i++) {
        if (got[i] != expected[i])
            return "byte " + std::to_string(offset + i) + ": " + std::to_string(got[i]) + " instead of " +
                   std::to_string(expected[i]);
    }
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size());
    return "";
}

const char* netVariantName(NetVariant variant) {
    switch (variant) {
        case NetVariant::Plain: return "plain";
        case NetVariant::Length: return "length";
        case NetVariant::Metadata: return "metadata";
        case NetVariant::Chunked: return "chunked";
    }
    return "?";
}

StreamWire streamWire(NetVariant variant, size_t soundBytes, unsigned int seed, unsigned int metaInterval) {
    StreamWire wire;
    wire.sound = patternBytes(soundBytes, seed);
    std::string sound(wire.sound.begin(), wire.sound.end());
    switch (variant) {
        case NetVariant::Plain:
            wire.head = "ICY 200 OK\r\nicy-name: loopback\r\n\r\n";
            wire.body = sound;
            break;
        case NetVariant::Length:
            wire.head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(soundBytes) + "\r\n\r\n";
            wire.body = sound;
            break;
        case NetVariant::Metadata: {
            wire.head = "ICY 200 OK\r\nicy-metaint:" + std::to_string(metaInterval) + "\r\nicy-name: loopback\r\n\r\n";
            // metaInterval is the loop's step and must not be 0. For 20000 bytes at 8192, two full
            // runs are each followed by a block and the last 3616 bytes by none. A sound of
            // exactly 16384 bytes does end with a block.
            for (size_t at = 0, block = 0; at < sound.size(); at += metaInterval, block++) {
                wire.body += sound.substr(at, metaInterval);
                if (at + metaInterval > sound.size()) break;
                // Every third block is empty; the others name a new title.
                std::string text;
                if (block % 3 != 2) {
                    text = "StreamTitle='Artist " + std::to_string(block) + " - Title " + std::to_string(block) + "';";
                    // Padded with zeros to whole units of 16: the title of block 0 has 33
                    // characters, grows to 48 and gets the length byte 3. When the text stays
                    // empty, the block is a single 0 byte.
                    text.resize((text.size() + 15) / 16 * 16, '\0');
                }
                wire.body += static_cast<char>(text.size() / 16);
                wire.body += text;
            }
            break;
        }
        case NetVariant::Chunked: {
            wire.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            const size_t sizes[] = {1, 4093, 517, 8192, 3, 20000, 2048};
            for (size_t at = 0, i = 0; at < sound.size(); i++) {
                size_t count = std::min(sizes[i % 7], sound.size() - at);
                wire.body += hex(count) + (i % 2 ? ";piece\r\n" : "\r\n") + sound.substr(at, count) + "\r\n";
                at += count;
            }
            // The zero-size chunk and the empty trailer mark the end of the body, for which this
            // head gives no length.
            wire.body += "0\r\n\r\n";
            break;
        }
    }
    return wire;
}

std::unique_ptr<Source> makeDiskSource(size_t bytes) { return std::unique_ptr<Source>(new DiskSource(bytes)); }

std::unique_ptr<Source> makePipeSource(size_t bytes, size_t piece, size_t holdAfter) {
    return std::unique_ptr<Source>(new PipeSource(bytes, piece, holdAfter));
}

std::unique_ptr<Source> makeNetSource(NetVariant variant, size_t bytes, size_t stallAfter) {
    return std::unique_ptr<Source>(new NetSource(variant, bytes, stallAfter, false));
}

std::unique_ptr<Source> makeSecureNetSource(NetVariant variant, size_t bytes, size_t stallAfter) {
    return std::unique_ptr<Source>(new NetSource(variant, bytes, stallAfter, true));
}

std::unique_ptr<Source> makeCdSource(bool jitterCorrection, unsigned int sectors, bool exactDrive,
                                     const std::string& drive) {
    return std::unique_ptr<Source>(new CdSource(jitterCorrection, sectors, exactDrive, drive));
}

bool waitForFills(ZORV::File& file) {
    return waitUntil([&] { return !file.busy.load() && !file.fillRequested.load(); });
}

int processThreads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Linux lists one directory per thread here, the caller's included; the names that begin
        // with a dot are the current and parent directory.
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

int settledProcessThreads() {
    int count = processThreads();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int again = processThreads();
        // If the counts keep changing, the newest one is returned after 100 rounds.
        if (again == count) break;
        count = again;
    }
    return count;
}

bool waitForThreads(int count) {
    return waitUntil([&] { return processThreads() <= count; });
}

DoubleBufferTest::DoubleBufferTest() { ZORV::ZORV_OS_CDDA_Shutdown(); }

DoubleBufferTest::~DoubleBufferTest() {
    // The destructor body runs before the host member is destroyed, so the file threads end while
    // the host still exists.
    ZORV::File::shutDown();
    zorvcdsim::Control sim = zorvcdsim::findControl();
    if (sim.loaded()) sim.configure("", nullptr, 0);
}

int DoubleBufferTest::fileThreadCount() {
    int count = 0;
    // The list is a ring whose head is a marker and not a thread, so an empty one gives 0.
    for (ZORV::LinkedListNode* node = ZORV::File::gFileThreadHead.next; node != &ZORV::File::gFileThreadHead;
         node = node->next)
        count++;
    return count;
}

}  // namespace dbtest
