/*
 * Serves reads and seeks from a byte vector, shaped by the options, and records the calls for the
 * test to inspect. One mutex guards position, counters, records and the hold, because the reads
 * may come from a file thread while the test asks. A held read waits on changed_, which gives up
 * the mutex meanwhile, so the test can still release, close or query the device.
 */
#include "test_device.h"

#include <chrono>
#include <cstring>

namespace filetest {

TestDevice::TestDevice(std::vector<unsigned char> contents, Options options)
    : data_(std::move(contents)), options_(options) {
    // This is the inherited member, which tells the file layer; the option alone governs
    // reallySeek.
    if (!options_.seekable) seekable = 0;
}

int TestDevice::reallyOpen(const char*, unsigned int* lengthOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    openCalls_++;
    if (options_.openResult != ZORV_OK) return options_.openResult;
    position_ = 0;
    // Starting again from 0 makes failAfter count per opening.
    delivered_ = 0;
    if (!options_.knownLength) *lengthOut = 0xFFFFFFFFu;
    else *lengthOut = options_.reportLength ? options_.reportLength : static_cast<unsigned int>(data_.size());
    return ZORV_OK;
}

int TestDevice::reallyClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeCalls_++;
    changed_.notify_all();
    return ZORV_OK;
}

int TestDevice::reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) {
    std::unique_lock<std::mutex> lock(mutex_);
    readSizes_.push_back(bytes);
    *bytesRead = 0;
    if (held_) {
        // Wakes waitForHeldRead. The wait below has a 5 ms limit because `closing` can change
        // without a signal on changed_.
        heldReaders_++;
        changed_.notify_all();
        while (held_ && !closing.load()) changed_.wait_for(lock, std::chrono::milliseconds(5));
        heldReaders_--;
        if (closing.load()) return ZORV_ERR_FILE_EOF;
    }
    // Tested after the hold, so failFromNow also fails a read that was already waiting.
    if (options_.failAfter >= 0 && delivered_ >= static_cast<unsigned long>(options_.failAfter)) {
        return options_.failCode;
    }
    // A seek beyond the data leaves 0 bytes, not a wrapped unsigned difference.
    unsigned int left = position_ < data_.size() ? static_cast<unsigned int>(data_.size()) - position_ : 0;
    unsigned int n = bytes < left ? bytes : left;
    if (options_.maxChunk && n > options_.maxChunk) n = options_.maxChunk;
    // Cuts the read at the failure point: with failAfter 100 and 90 delivered, a read of 64 gets
    // 10 bytes, and the next one fails.
    if (options_.failAfter >= 0) {
        unsigned long room = static_cast<unsigned long>(options_.failAfter) - delivered_;
        if (n > room) n = static_cast<unsigned int>(room);
    }
    if (n) std::memcpy(destination, data_.data() + position_, n);
    position_ += n;
    delivered_ += n;
    *bytesRead = n;
    if (n == 0) return ZORV_ERR_FILE_EOF;
    if (options_.endWithLastBytes && position_ >= data_.size()) return ZORV_ERR_FILE_EOF;
    return ZORV_OK;
}

int TestDevice::reallySeek(unsigned int devicePosition) {
    std::lock_guard<std::mutex> lock(mutex_);
    seeks_.push_back(devicePosition);
    // Without seeking, only a seek to the current position succeeds. The attempt is recorded
    // either way.
    if (!options_.seekable) return devicePosition == position_ ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK;
    position_ = devicePosition;
    return ZORV_OK;
}

std::vector<unsigned int> TestDevice::readSizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readSizes_;
}

std::vector<unsigned int> TestDevice::seeks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seeks_;
}

int TestDevice::openCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCalls_;
}

int TestDevice::closeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCalls_;
}

// Clears the read and seek lists; the open and close counts stay.
void TestDevice::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    readSizes_.clear();
    seeks_.clear();
}

void TestDevice::holdReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void TestDevice::releaseReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool TestDevice::waitForHeldRead() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return heldReaders_ > 0; });
}

void TestDevice::failFromNow(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the limit to what has been delivered leaves no room, so the next read fails at once.
    options_.failAfter = static_cast<long>(delivered_);
    options_.failCode = code;
}

unsigned int TestDevice::devicePosition() {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

}  // namespace filetest
