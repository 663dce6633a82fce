// The process-wide file-thread list under threads that open, switch to double
// buffering, close and shut down at the same time: callers that switch at
// once share one disk thread, streams closing at once each end their own
// thread without touching another's, and shutdowns running beside all of it
// leave a list that holds exactly what still serves a file. Bounded rounds;
// run under ASan and helgrind as well.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "file/file_thread.h"
#include "memory_file.h"
#include "os_misc/os_misc.h"
#include "double_buffer_sources.h"

namespace dbtest {
namespace {

// Releases every waiting thread at once, so that their calls overlap.
class StartLine {
public:
    explicit StartLine(int runners) : waiting_(runners) {}
    void arrive() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

void runTogether(int threads, const std::function<void(int)>& body) {
    StartLine line(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; i++) {
        running.emplace_back([&line, &body, i] {
            line.arrive();
            body(i);
        });
    }
    for (std::thread& t : running) t.join();
}

// A file over `data`, a disk file or a stream (by its kind, which decides
// which file thread serves it; the name says the same).
class NamedFile : public zorvhost::MemoryFile {
public:
    NamedFile(const Bytes& contents, bool stream)
        : MemoryFile(contents.data(), static_cast<unsigned int>(contents.size()), !stream), stream_(stream) {
        if (stream) fileKind = ZORV::kDeviceNetwork;
    }
    int openNamed(int index) {
        std::string fileName = (stream_ ? "http://stress/" : "/stress/") + std::to_string(index);
        return open(fileName.c_str(), 0, false, nullptr);
    }

private:
    bool stream_;
};

int threadsOfKind(int kind) {
    int count = 0;
    for (ZORV::LinkedListNode* node = ZORV::File::gFileThreadHead.next; node != &ZORV::File::gFileThreadHead;
         node = node->next)
        if (static_cast<ZORV::FileThread*>(node)->deviceKind == kind) count++;
    return count;
}

typedef std::vector<std::unique_ptr<NamedFile>> Files;

// `count` open files over `data`; `isStream(i)` names the i-th as a stream.
Files openFiles(int count, const Bytes& data, const std::function<bool(int)>& isStream) {
    Files files;
    for (int i = 0; i < count; i++) {
        files.emplace_back(new NamedFile(data, isStream(i)));
        EXPECT_EQ(ZORV_OK, files.back()->openNamed(i));
    }
    return files;
}

class ConcurrentThreads : public DoubleBufferTest {};

TEST_F(ConcurrentThreads, CallersSwitchingAtOnceShareOneDiskThread) {
    const int kCallers = 6;
    const Bytes data = patternBytes(20000, 5);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Files files = openFiles(kCallers, data, [](int) { return false; });
        std::atomic<int> failures{0};
        runTogether(kCallers, [&](int i) {
            if (files[i]->enableDoubleBuffer(4096) != ZORV_OK) failures.fetch_add(1);
        });
        EXPECT_EQ(0, failures.load());
        EXPECT_EQ(1, threadsOfKind(ZORV::kDeviceDisk));
        for (auto& file : files) EXPECT_EQ(files[0]->fileThread, file->fileThread);
        for (auto& file : files) EXPECT_EQ(ZORV_OK, file->close());
        EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
    }
}

// Streams (each with a thread of its own) and disk files (sharing one) on
// several threads: all switch at once, read, and close at once, round after
// round; each stream's thread ends with it and no other is touched.
TEST_F(ConcurrentThreads, StreamsAndDiskFilesClosedAtTheSameMoment) {
    const int kCallers = 4;
    const Bytes data = patternBytes(6000, 9);
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Files files = openFiles(kCallers, data, [round](int i) { return (i + round) % 4 != 0; });
        std::atomic<int> wrong{0};
        runTogether(kCallers, [&](int i) {
            if (files[i]->enableDoubleBuffer(2048) != ZORV_OK) wrong.fetch_add(1);
            Bytes got(data.size());
            unsigned int n = 0;
            files[i]->read(got.data(), 1, static_cast<unsigned int>(got.size()), &n);
            if (n != data.size() || got != data) wrong.fetch_add(1);
        });
        runTogether(kCallers, [&](int i) {
            if (files[i]->close() != ZORV_OK) wrong.fetch_add(1);
        });
        EXPECT_EQ(0, wrong.load());
        EXPECT_EQ(0, threadsOfKind(ZORV::kDeviceNetwork)) << "each stream's thread ended with it";
        EXPECT_LE(fileThreadCount(), 1);
    }
}

// Shutdowns on two threads while three others open, switch and close: every
// call returns, and once all is done and shut down the list is empty.
TEST_F(ConcurrentThreads, ShutDownsBesideOpeningSwitchingAndClosing) {
    const Bytes data = patternBytes(9000, 3);
    std::atomic<int> wrong{0};
    runTogether(5, [&](int caller) {
        for (int i = 0; i < 15; i++) {
            if (caller >= 3) {
                if (ZORV::File::shutDown() != ZORV_OK) wrong.fetch_add(1);
                std::this_thread::yield();
                continue;
            }
            NamedFile file(data, (i + caller) % 2 == 0);
            if (file.openNamed(caller) != ZORV_OK) {
                wrong.fetch_add(1);
                continue;
            }
            // A shutdown between the open and the switch ends the file's use.
            int switched = file.enableDoubleBuffer(2048);
            if (switched != ZORV_OK && switched != ZORV_ERR_FILE_SHUTDOWN) wrong.fetch_add(1);
            if (file.close() != ZORV_OK) wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
    EXPECT_EQ(0, fileThreadCount());
}

// Readers of a disk file, a pipe and memory files (a disk file and a stream
// by their kinds), all double buffered, read while shutdowns come on another
// thread. Every byte handed out is the right one; a read refused after a
// shutdown gives 58 and writes no count; close always works, and nothing is
// left running afterwards.
TEST_F(ConcurrentThreads, ReadersOfEveryDeviceMeetShutdowns) {
    const int kReaders = 4;
    const int kRounds = 6;
    const Bytes data = patternBytes(120000, 5);
    std::atomic<int> wrong{0};
    std::atomic<int> refused{0};
    std::atomic<int> readersLeft{kReaders};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            for (int round = 0; round < kRounds; round++) {
                std::unique_ptr<Source> source;
                std::unique_ptr<NamedFile> memory;
                ZORV::File* file = nullptr;
                const Bytes* truth = &data;
                if (r == 0) {
                    source = makeDiskSource(data.size());
                } else if (r == 1) {
                    source = makePipeSource(data.size(), 4096);
                } else {
                    memory.reset(new NamedFile(data, r == 3));
                    if (memory->openNamed(r) != ZORV_OK) wrong.fetch_add(1);
                    file = memory.get();
                }
                if (source) {
                    if (source->open(&file) != ZORV_OK) {
                        wrong.fetch_add(1);
                        continue;
                    }
                    truth = &source->truth();
                }
                int switched = file->enableDoubleBuffer(4096);
                if (switched != ZORV_OK && switched != ZORV_ERR_FILE_SHUTDOWN) wrong.fetch_add(1);
                size_t at = 0;
                for (;;) {
                    Bytes piece(3001);
                    unsigned int n = 0xDEAD;
                    int result = file->read(piece.data(), 1, 3001, &n);
                    // Refused at once (no count), or after some bytes (counted).
                    if (result == ZORV_ERR_FILE_SHUTDOWN) {
                        if (n != 0xDEAD &&
                            (at + n > truth->size() || !std::equal(piece.begin(), piece.begin() + n, truth->begin() + at))) {
                            wrong.fetch_add(1);
                        }
                        refused.fetch_add(1);
                        break;
                    }
                    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
                        wrong.fetch_add(1);
                        break;
                    }
                    if (at + n > truth->size() || !std::equal(piece.begin(), piece.begin() + n, truth->begin() + at)) {
                        wrong.fetch_add(1);
                        break;
                    }
                    at += n;
                    if (result == ZORV_ERR_FILE_EOF) break;
                }
                int closed = source ? source->finish() : file->close();
                if (closed != ZORV_OK) wrong.fetch_add(1);
            }
            readersLeft.fetch_sub(1);
        });
    }
    std::thread stopper([&] {
        while (readersLeft.load() > 0) {
            if (ZORV::File::shutDown() != ZORV_OK) wrong.fetch_add(1);
            ZORV_Time_Sleep(3);
        }
    });
    for (std::thread& t : readers) t.join();
    stopper.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
    EXPECT_EQ(0, fileThreadCount());
    RecordProperty("refused", refused.load());
}

}  // namespace
}  // namespace dbtest
