/*
 * Carries decoded sound to its destination, as plain bytes through rawOutput_ or as a WAV file
 * through wav_, which exists only when raw_ is false. A successful open registers the object for
 * urgent stops; close and the destructor withdraw it. A stop in between is finished by
 * closeStopped when the caller notices it, or by finishNow inside the signal handler.
 */
#include "sound_output.h"

#include <unistd.h>

#include <cstdio>

#include "arguments.h"
#include "command.h"

namespace zorvtool {

SoundOutput::SoundOutput(const SoundShape& shape, bool raw, uint64_t total, bool quiet)
    : raw_(raw), progress_(total, quiet) {
    if (!raw_) wav_.reset(new WavWriter(shape.channels, shape.sampleRate, shape.bytesPerSample));
}

// Withdraws the registration so that the handler cannot call into a destroyed object.
SoundOutput::~SoundOutput() { setUrgentFinish(nullptr); }

bool SoundOutput::open(const std::string& path) {
    shownPath_ = path == "-" ? "standard output" : quoted(path);
    const bool opened = raw_ ? rawOutput_.open(path) : wav_->open(path);
    if (!opened) {
        OutputFile& output = raw_ ? rawOutput_ : wav_->output();
        // An open descriptor means the file itself was created and a later step failed.
        if (output.isOpen()) {
            printFailedWrite();
        } else {
            printSystemError("cannot create " + shownPath_, output.error());
        }
        return false;
    }
    setUrgentFinish(this);
    return true;
}

void SoundOutput::printFailedWrite() {
    printSystemError("cannot write " + shownPath_, raw_ ? rawOutput_.error() : wav_->error());
}

bool SoundOutput::write(unsigned char* bytes, size_t count) {
    const bool ok = raw_ ? rawOutput_.write(bytes, count) : wav_->write(bytes, count);
    if (!ok) {
        progress_.finish();
        printFailedWrite();
        return false;
    }
    written_ += count;
    progress_.update(written_);
    return true;
}

bool SoundOutput::close() {
    progress_.finish();
    // Withdrawn before closing, so that the handler cannot flush or rewrite the output while close
    // is working on it.
    setUrgentFinish(nullptr);
    const bool ok = raw_ ? rawOutput_.close() : wav_->close();
    if (!ok) printFailedWrite();
    return ok;
}

int SoundOutput::closeStopped() {
    const int signalNumber = stopSignal();
    if (!close()) return kExitFailure;
    fprintf(stderr, "%sstopped by %s after %llu bytes; %s holds them\n", messagePrefix().c_str(),
            signalName(signalNumber), static_cast<unsigned long long>(written_), shownPath_.c_str());
    return exitCodeForSignal(signalNumber);
}

// Runs inside the signal handler, so the message is built in UrgentText's fixed buffer rather than
// with fprintf.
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
    return exitCodeForSignal(signalNumber);
}

}  // namespace zorvtool
