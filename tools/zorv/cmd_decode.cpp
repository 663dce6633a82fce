// zorv decode: plays a file through the plug-in into a standard WAV file (or,
// with --raw, the codec's bytes unchanged), optionally from a start frame.
// The input may be a file, standard input, a pipe or an http:// URL; the
// output a file or standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "read_options.h"
#include "sound_input.h"
#include "sound_output.h"
#include "stop.h"
#include "wav_writer.h"

namespace {

// Opens the input through the plug-in, moves to a start frame when one is given, then copies
// decoded blocks from the sound to the output until the end, a stop signal or a failure. The
// options, the same-file test, the input and the start frame are all settled before the output is
// opened, so a refusal at any of these steps leaves an existing OUT as it was. Calls that may wait
// run inside a WaitingCall scope, and the stop state shared through stop.h is looked at before an
// error is reported, so an interrupted run ends as a stop and not as a broken file.
const unsigned int kReadBytes = 262144;

const char kHelp[] =
    "usage: zorv decode [--raw] [--start FRAME] [-q] [--read-ahead SIZE] [--cpu]\n"
    "                   [--] FILE|URL|- OUT|-\n"
    "\n"
    "Plays FILE through the plug-in as the engine would and writes the decoded\n"
    "sound to OUT as a standard WAV file: 8-bit samples (signed in AIFF) become\n"
    "WAV's unsigned form, and more than two channels or more than 16 bits use\n"
    "the extensible header. FILE may be a named pipe or /dev/stdin too, read as\n"
    "a stream that cannot seek; \"-\" reads standard input that way; an http://\n"
    "URL plays an AIFF file from a web server through the library's stream\n"
    "file. OUT \"-\" writes to standard output: a WAV file there carries the\n"
    "streaming form of the header (sizes all ones), since a pipe cannot be\n"
    "rewritten. A progress line appears on standard error when it is a\n"
    "terminal. OUT is created or replaced; after a failure or a stop signal\n"
    "(SIGINT, SIGTERM, SIGHUP) it is a valid file of what was decoded so far.\n"
    "\n"
    "options:\n"
    "  --raw              write the codec's bytes unchanged (little-endian, 8-bit\n"
    "                     signed) instead of a WAV file\n"
    "  --start FRAME      begin at sample frame FRAME (0 is the first) through the\n"
    "                     codec's set position; a frame past the end fails\n"
    "  -q, --quiet        no progress line, notes or --cpu figures\n"
    ZORV_READ_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "\n"
    "examples:\n"
    "  zorv decode song.aiff song.wav\n"
    "  zorv decode --raw --start 44100 song.aiff tail.raw\n"
    "  cat song.aiff | zorv decode - song.wav\n"
    "  zorv decode -q http://127.0.0.1:8000/song.aiff - | aplay\n";

// hasStart is kept apart from startFrame because 0 is a valid frame: "--start 0" still goes
// through the codec's set position, while no --start at all skips that call.
struct DecodeOptions {
    bool raw = false;
    bool hasStart = false;
    unsigned int startFrame = 0;
    bool quiet = false;
    std::string input;
    std::string output;
    zorvtool::ReadOptions read;
};

// What cannot be used on the command line, for a usage error; empty when
// everything can.
std::string parseOptions(const std::vector<std::string>& args, DecodeOptions* options) {
    zorvtool::CommandLine line;
    const std::string problem = zorvtool::splitCommandLine(
        args, zorvtool::withReadOptions({{"raw", 0, nullptr}, {"start", 0, "a sample frame"}, {"quiet", 'q', nullptr}}),
        &line);
    if (!problem.empty()) return problem;
    for (const zorvtool::GivenOption& given : line.options) {
        std::string readProblem;
        // A true return means only that the option was one of the shared read options; its value
        // may still be bad, which readProblem then tells.
        if (zorvtool::takeReadOption(given, &options->read, &readProblem)) {
            if (!readProblem.empty()) return readProblem;
        } else if (given.name == "raw") {
            options->raw = true;
        } else if (given.name == "quiet") {
            options->quiet = true;
        } else if (given.name == "start") {
            unsigned long long frame = 0;
            // The limit is the largest value of a 32-bit unsigned int, so the cast below loses
            // nothing: 4294967296 is refused here instead of wrapping round to frame 0.
            if (!zorvtool::parseWholeNumber(given.value, 0xFFFFFFFFull, &frame))
                return "bad --start frame " + zorvtool::quoted(given.value) + ": give a whole number from 0 to 4294967295";
            options->startFrame = static_cast<unsigned int>(frame);
            options->hasStart = true;
        }
    }
    const std::vector<std::string>& positional = line.operands;
    if (positional.empty()) return "no FILE and OUT given";
    if (positional.size() == 1) return "no OUT given after FILE " + zorvtool::quoted(positional[0]);
    if (positional.size() > 2) return "too many arguments: " + zorvtool::quoted(positional[2]) + " after FILE and OUT";
    options->input = positional[0];
    options->output = positional[1];
    return std::string();
}

// The file behind a path, "-" naming the descriptor `standardFd`.
bool identify(const std::string& path, int standardFd, struct stat* info) {
    return path == "-" ? fstat(standardFd, info) == 0 : stat(path.c_str(), info) == 0;
}

// Writing the output over the input would destroy it while it is read:
// also when either is given as "-" and redirected to the other.
bool sameFile(const std::string& input, const std::string& output) {
    struct stat in, out;
    // A path that cannot be looked up counts as a different file. That is the normal case for an
    // OUT that does not exist yet.
    if (!identify(input, STDIN_FILENO, &in) || !identify(output, STDOUT_FILENO, &out)) return false;
    // Pipes and terminals carry no file that could be destroyed.
    return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// The sound bytes left from the start frame on, by the header's length.
uint64_t bytesFrom(const ZORV::ZORV_CODEC_WAVEFORMAT& format, unsigned int startFrame) {
    // Widened to 64 bits before multiplying: frame 2000000000 at 4 bytes a frame is 8000000000
    // bytes, more than 32 bits hold.
    const uint64_t skipped = static_cast<uint64_t>(startFrame) * static_cast<unsigned int>(format.blockAlign);
    // Frame 44100 at 4 bytes skips 176400, so 1000000 sound bytes leave 823600. A start at or past
    // the end gives 0, where a plain subtraction would wrap to a huge count.
    return skipped < format.lengthBytes ? format.lengthBytes - skipped : 0;
}

// Ends a run that was stopped while there was no output to close yet. Call it only once a stop
// signal has been recorded, since both the message and the exit code are made from it.
int stoppedBeforeOutput() {
    zorvtool::Progress::endLineNow();
    fprintf(stderr, "%sstopped by %s before any sound was written\n", zorvtool::messagePrefix().c_str(),
            zorvtool::signalName(zorvtool::stopSignal()));
    return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
}

int runDecode(const std::vector<std::string>& args) {
    DecodeOptions options;
    const std::string problem = parseOptions(args, &options);
    if (!problem.empty()) return zorvtool::usageError(problem);
    // Must come before the output is opened, as opening replaces OUT. A URL is left out because it
    // names no local file to compare.
    if (!zorvtool::SoundInput::looksLikeUrl(options.input) && sameFile(options.input, options.output))
        return zorvtool::usageError("OUT " + zorvtool::quoted(options.output) + " is the input FILE itself");
    const std::string inputName = zorvtool::SoundInput::shownName(options.input);
    const bool soundOnStandardOutput = zorvtool::namesStandardOutput(options.output);
    // Set before any note or progress can appear: text on standard output would end up in the
    // middle of the sound when OUT is "-".
    zorvtool::setStatusStream(soundOnStandardOutput, options.quiet);
    // Installed before the input is opened, because opening a pipe or a URL can already wait for a
    // long time.
    zorvtool::catchStopSignals();

    // The order of declaration matters: locals are destroyed in reverse, so the input goes first,
    // then the host, and the loader that both the input and its codec depend on goes last.
    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    zorvhost::HostGlobal host;
    zorvtool::SoundInput input(&host, &loader);
    int result = input.open(options.input);
    // Tested before the result, so that an open cut short by a signal is not reported as a fault
    // of the file.
    if (zorvtool::stopRequested()) return stoppedBeforeOutput();
    if (result != ZORV_OK) {
        input.printOpenError(options.input, result);
        return zorvtool::kExitFailure;
    }
    // False stands for a stop as well as for a failure; only the stop state tells which of the two
    // exit codes applies.
    if (!zorvtool::applyReadAhead(*input.file(), options.read, kReadBytes, options.quiet, inputName))
        return zorvtool::stopRequested() ? stoppedBeforeOutput() : zorvtool::kExitFailure;
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    if (options.hasStart) {
        // With 1000 frames, 999 is the last start accepted and 1000 is refused. A length of 0
        // passes this test, which leaves the decision to the codec and keeps the "length - 1" in
        // the message from wrapping.
        if (options.startFrame >= format.lengthPCM && format.lengthPCM > 0 && options.startFrame > 0) {
            fprintf(stderr, "%scannot start %s at frame %u: it has %u frames (0 to %u)\n",
                    zorvtool::messagePrefix().c_str(), inputName.c_str(), options.startFrame, format.lengthPCM,
                    format.lengthPCM - 1);
            return zorvtool::kExitFailure;
        }
        {
            zorvtool::WaitingCall waiting;
            // A stop that came before the seek skips it; the ZORV_OK put in its place is never
            // taken for success, because the stop test below returns first.
            result = waiting.stopped() ? ZORV_OK : input.sound().setPosition(options.startFrame);
        }
        if (zorvtool::stopRequested()) return stoppedBeforeOutput();
        if (result != ZORV_OK) {
            zorvtool::printError("cannot seek " + inputName + " to frame " + std::to_string(options.startFrame), result);
            return zorvtool::kExitFailure;
        }
    }

    const zorvtool::SoundShape shape = {format.channels, format.frequency, format.format};
    // The third argument is the number of sound bytes still to come: the whole length without
    // --start, the rest after the start frame with it.
    zorvtool::SoundOutput output(shape, options.raw, bytesFrom(format, options.hasStart ? options.startFrame : 0),
                                 options.quiet);
    if (!output.open(options.output)) return zorvtool::kExitFailure;
    std::vector<unsigned char> buffer(kReadBytes);
    zorvtool::LoopMeter meter(options.read.cpu);
    meter.start();
    for (;;) {
        unsigned int got = 0;
        {
            zorvtool::WaitingCall waiting;
            // Leaves result as the previous read set it, which does no harm because the stop
            // signal is tested before result after the loop.
            if (waiting.stopped()) break;
            result = input.sound().read(buffer.data(), kReadBytes, &got);
        }
        // Lives to the end of this pass, so it spans the result test and the write but not the
        // read above.
        zorvtool::LoopOutside outside(meter);
        // End of file is no failure here: the last read may report it together with bytes, and
        // those still have to be written before the loop ends.
        if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) break;
        if (got && !output.write(buffer.data(), got)) return zorvtool::kExitFailure;
        // A successful read of no bytes also ends the loop, which would otherwise spin without
        // making progress.
        if (result == ZORV_ERR_FILE_EOF || got == 0) break;
    }
    meter.finish();
    if (zorvtool::stopSignal()) return output.closeStopped();
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
        // Closed before the error is printed, so that what was decoded up to the failure is left
        // as a finished file.
        output.close();
        zorvtool::printError("cannot read " + inputName + " after " + std::to_string(output.bytes()) + " bytes", result);
        return zorvtool::kExitFailure;
    }
    // The result of closing counts too: a file that could not be completed must not end in a
    // success code.
    if (!output.close()) return zorvtool::kExitFailure;
    FILE* status = zorvtool::statusStream();
    if (options.read.cpu && status) meter.print(status);
    return zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(decode, "decode", 3, "decode an AIFF file, pipe or URL to a WAV file or raw bytes", kHelp,
                  runDecode);
