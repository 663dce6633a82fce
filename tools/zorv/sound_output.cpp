/*
 * Sends decoded sound in whole frames either to a raw OutputFile or to a WavWriter, chosen at
 * construction. write joins frames that arrive in pieces and passes them to writeWhole, which
 * sends them on and counts them in written_. After open a run ends in one of three ways: close at
 * the normal end, closeStopped when the loop notices a signal, or finishNow from inside the signal
 * handler. The first two share finishOutput, which withdraws the object from the handler before it
 * touches the output.
 */
#include "sound_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "command.h"

namespace zorvtool {

SoundOutput::SoundOutput(const SoundShape& shape, bool raw, uint64_t total, bool quiet)
    : raw_(raw),
      frameBytes_(static_cast<unsigned int>(shape.channels * shape.bytesPerSample)),
      total_(total),
      progress_(total == kUnknownLength ? 0 : total, quiet) {
    // frames() and printFailedWrite divide by this size, so a zero shape must not get through.
    if (frameBytes_ == 0) frameBytes_ = 1;
    if (!raw_) wav_.reset(new WavWriter(shape.channels, shape.sampleRate, shape.bytesPerSample));
    partial_.reserve(frameBytes_);
}

// The handler holds a plain pointer to this object, so it has to be cleared before the members go
// away.
SoundOutput::~SoundOutput() { setUrgentFinish(nullptr); }

OutputFile& SoundOutput::output() { return raw_ ? rawOutput_ : wav_->output(); }

bool SoundOutput::open(const std::string& path) {
    shownPath_ = path == "-" ? "standard output" : quoted(path);
    const bool opened = raw_ ? rawOutput_.open(path) : wav_->open(path, total_);
    if (!opened) {
        if (output().isOpen()) {
            printFailedWrite(0);
        } else {
            printSystemError("cannot create " + shownPath_, output().error());
        }
        return false;
    }
    // Registered only after the open succeeded, since finishNow works on an open output.
    setUrgentFinish(this);
    return true;
}

void SoundOutput::printFailedWrite(uint64_t keptBytes) {
    std::string what = "cannot write " + shownPath_;
    if (output().seekable()) {
        // With 4-byte frames, 1000 kept bytes are reported as 250 frames. An output that cannot
        // seek gets the shorter message below, because nothing on it can be cut back or corrected.
        const uint64_t frames = keptBytes / frameBytes_;
        what += " after " + std::to_string(frames) + " frame" + (frames == 1 ? "" : "s");
        const int why = output().error();
        fprintf(stderr, "%s%s: %s; it holds the frames that reached it%s\n", messagePrefix().c_str(), what.c_str(),
                systemReason(why).c_str(), raw_ ? "" : " and its header says so");
        return;
    }
    printSystemError(what, output().error());
}

bool SoundOutput::writeWhole(unsigned char* bytes, size_t count) {
    if (count == 0) return true;
    // A WAV file on a pipe never carries more than its header states.
    if (total_ != kUnknownLength && !output().seekable() && !raw_) {
        // With 1000 bytes promised and 996 written, a piece of 8 is cut to 4. Later pieces find no
        // room and are dropped, yet still count as success.
        const uint64_t room = total_ > written_ ? total_ - written_ : 0;
        if (count > room) count = static_cast<size_t>(room);
        if (count == 0) return true;
    }
    const bool ok = raw_ ? rawOutput_.write(bytes, count) : wav_->write(bytes, count);
    if (!ok) return false;
    written_ = written_ + count;
    progress_.update(written_);
    return true;
}

// With 4-byte frames and 3 bytes held over, a piece of 10 gives 1 byte to complete that frame, 8
// bytes go out as two whole frames and the last 1 waits in partial_. For 8-bit WAV output the
// caller's bytes are changed in place.
bool SoundOutput::write(unsigned char* bytes, size_t count) {
    if (!partial_.empty()) {
        const size_t missing = frameBytes_ - partial_.size();
        const size_t taken = count < missing ? count : missing;
        partial_.insert(partial_.end(), bytes, bytes + taken);
        bytes += taken;
        count -= taken;
        if (partial_.size() < frameBytes_) return true;
        if (!writeWhole(partial_.data(), partial_.size())) return false;
        partial_.clear();
    }
    const size_t whole = static_cast<size_t>(wholeFrames(count, frameBytes_));
    if (!writeWhole(bytes, whole)) return false;
    partial_.assign(bytes + whole, bytes + count);
    return true;
}

bool SoundOutput::flush() { return output().flush(); }

bool SoundOutput::promiseBroken() const {
    // Raw output has no wav_, so raw_ must be tested first. A seekable WAV output has kUnknownData
    // here and cannot break a promise.
    return !raw_ && wav_->promisedData() != WavWriter::kUnknownData && written_ < wav_->promisedData();
}

void SoundOutput::printBrokenPromise() const {
    fprintf(stderr, "%s%s got %llu of the %llu sound bytes its WAV header promised: a pipe cannot be rewritten\n",
            messagePrefix().c_str(), shownPath_.c_str(), static_cast<unsigned long long>(written_),
            static_cast<unsigned long long>(wav_->promisedData()));
}

bool SoundOutput::finishOutput() {
    progress_.finish();
    // From here on a signal must not start a second finish on an output that is being closed.
    setUrgentFinish(nullptr);
    bool ok = false;
    uint64_t kept = 0;
    if (raw_) {
        // Flushed separately before close because truncate needs the descriptor still open.
        ok = rawOutput_.flush();
        if (!ok) {
            // The raw file holds only whole frames too.
            kept = wholeFrames(rawOutput_.reached(), frameBytes_);
            rawOutput_.truncate(kept);
        }
        // close stands first so that the descriptor is released even after a failed flush.
        ok = rawOutput_.close() && ok;
    } else {
        ok = wav_->close();
        kept = wav_->keptDataBytes();
    }
    if (!ok) printFailedWrite(kept);
    return ok;
}

bool SoundOutput::close() {
    if (!finishOutput()) return false;
    // Checked only after a good finish, so a failed write is not reported a second time as a short
    // one.
    if (promiseBroken()) {
        printBrokenPromise();
        return false;
    }
    return true;
}

int SoundOutput::closeStopped() {
    const int signalNumber = stopSignal();
    const bool ok = finishOutput();
    fprintf(stderr, "%sstopped by %s after %llu bytes; %s holds them\n", messagePrefix().c_str(),
            signalName(signalNumber), static_cast<unsigned long long>(written_), shownPath_.c_str());
    if (ok && promiseBroken()) printBrokenPromise();
    return exitCodeForSignal(signalNumber);
}

// Runs inside the signal handler, so it builds its text in fixed buffers instead of using fprintf
// or new strings; shownPath_ was prepared by open. Bytes still in partial_ are left out, as in a
// normal close.
int SoundOutput::finishNow(int signalNumber, bool) {
    if (raw_) {
        rawOutput_.flushNow();
    } else {
        wav_->finishNow();
    }
    Progress::endLineNow();
    UrgentText line;
    line.add(messagePrefixNow()).add("stopped by ").add(signalName(signalNumber)).add(" after ").add(written_)
        .add(" bytes; ").add(shownPath_.c_str()).add(" holds them\n");
    line.writeTo(STDERR_FILENO);
    if (promiseBroken()) {
        UrgentText promise;
        promise.add(messagePrefixNow()).add(shownPath_.c_str()).add(" got ").add(written_).add(" of the ")
            .add(wav_->promisedData()).add(" sound bytes its WAV header promised: a pipe cannot be rewritten\n");
        promise.writeTo(STDERR_FILENO);
    }
    return exitCodeForSignal(signalNumber);
}

}  // namespace zorvtool
