// A device for the file layer's tests: serves bytes from memory and records
// every call the layer makes on it. It can deliver short reads, fail after a
// number of bytes, report the end together with the last bytes, hold reads
// until released, and hide its length like a stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "file/file.h"
#include "pattern.h"

namespace filetest {

// The pattern (pattern.h) as a device's contents.
inline std::vector<unsigned char> patternBytes(unsigned int count, unsigned int seed = 1) {
    return zorvtest::patternOf<std::vector<unsigned char>>(count, seed);
}

class TestDevice : public ZORV::File {
public:
    struct Options {
        bool seekable = true;
        bool knownLength = true;     // false: all ones, like a stream
        unsigned int maxChunk = 0;   // at most this many bytes per read; 0 no limit
        long failAfter = -1;         // fail every read once this many bytes were delivered
        int failCode = ZORV_ERR_FILE_BAD;
        bool endWithLastBytes = false;  // return 21 together with the final bytes
        int openResult = ZORV_OK;
        unsigned int reportLength = 0;  // reported instead of the data size when not 0
    };

    explicit TestDevice(std::vector<unsigned char> contents, Options options);
    explicit TestDevice(std::vector<unsigned char> contents) : TestDevice(std::move(contents), Options()) {}

    int reallyOpen(const char* path, unsigned int* lengthOut) override;
    int reallyClose() override;
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override;
    int reallySeek(unsigned int devicePosition) override;

    // Recorded calls (copies, safe while a file thread reads).
    std::vector<unsigned int> readSizes();
    std::vector<unsigned int> seeks();
    int openCalls();
    int closeCalls();
    void clearRecords();

    // While held, reads wait (inside reallyRead, as a device without data
    // does) until released or the file is closing.
    void holdReads();
    void releaseReads();
    // Waits until a read is waiting in the hold; false after 20 s.
    bool waitForHeldRead();
    unsigned int devicePosition();
    // Every read from now on fails with `code`.
    void failFromNow(int code);

    const std::vector<unsigned char>& contents() const { return data_; }

private:
    std::vector<unsigned char> data_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned int position_ = 0;
    unsigned long delivered_ = 0;
    bool held_ = false;
    int heldReaders_ = 0;
    std::vector<unsigned int> readSizes_;
    std::vector<unsigned int> seeks_;
    int openCalls_ = 0;
    int closeCalls_ = 0;
};

}  // namespace filetest
