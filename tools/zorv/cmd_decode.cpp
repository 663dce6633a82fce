// zorv decode: plays a file through the plug-in into a standard WAV file (or,
// with --raw, the codec's bytes unchanged), optionally from a start frame and
// for a limited length.
// The input may be a file, standard input, a pipe or an http:// URL; the
// output a file or standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "net_options.h"
#include "read_options.h"
#include "sound_input.h"
#include "sound_output.h"
#include "stop.h"
#include "wav_writer.h"

namespace {

// The largest read in one call; a stream that cannot seek is read in pieces
// of at most kStreamPieceMs of sound, so that a stop loses no more.
const unsigned int kReadBytes = 262144;
// pieceBytes divides 1000 by this in whole numbers, so it must stay between 1 and 1000, and a
// value that does not divide 1000 gives pieces of another length. 100 makes ten pieces a second.
const unsigned int kStreamPieceMs = 100;

// The two macros between the lines must expand to string literals, as the compiler joins them with
// their neighbours into one text. The options described here have to be kept in step with the
// table in parseOptions.
const char kHelp[] =
    "usage: zorv decode [--raw] [--start FRAME] [--frames N | --duration S]\n"
    "                   [-q] [-v] [--proxy P] [--timeout MS] [--ca-file CA]\n"
    "                   [--read-ahead SIZE] [--cpu] [--] FILE|URL|- [OUT|-]\n"
    "\n"
    "Plays FILE through the plug-in as the engine would and writes the decoded\n"
    "sound to OUT (or the --out file) as a standard WAV file: 8-bit samples\n"
    "(signed in AIFF) become WAV's unsigned form, and more than two channels or\n"
    "more than 16 bits use the extensible header. OUT names a WAV file (.wav,\n"
    "or no extension) or raw samples (.raw, .pcm, or --raw); any other\n"
    "extension is refused: pipe the WAV file to an encoder for other formats.\n"
    "FILE may be a named pipe or /dev/stdin too, read as a stream that cannot\n"
    "seek; \"-\" reads standard input that way; an http:// or https:// URL plays\n"
    "an AIFF file from a web server through the library's stream file. OUT \"-\"\n"
    "writes to standard output; a WAV file there states the length the AIFF\n"
    "header gives (the streaming form, sizes all ones, only when it gives\n"
    "none), and when the sound stops short of it the tool says so and fails.\n"
    "A progress line appears on standard error when it is a terminal. OUT is\n"
    "created or replaced; after a failure, a full disk or a stop signal\n"
    "(SIGINT, SIGTERM, SIGHUP) it is a valid file of the whole frames decoded\n"
    "so far, and its header says how many.\n"
    "\n"
    "options:\n"
    "  -o, --out OUT      write to OUT (instead of giving it after FILE)\n"
    "  --raw              write the codec's bytes unchanged (little-endian, 8-bit\n"
    "                     signed) instead of a WAV file\n"
    "  --start FRAME      begin at sample frame FRAME (0 is the first): a file is\n"
    "                     positioned through the codec's set position, a pipe or\n"
    "                     URL read forward to it; a frame past the end fails\n"
    "  --frames N         decode at most N frames\n"
    "  --duration S       decode at most S seconds (a decimal number)\n"
    "  -q, --quiet        no progress line, notes or --cpu figures\n"
    "  -v, --verbose      at the end, print what was decoded to where\n"
    ZORV_NET_OPTIONS_HELP
    ZORV_READ_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "  --version          print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv decode song.aiff song.wav\n"
    "  zorv decode --start 44100 --duration 2.5 song.aiff part.raw\n"
    "  cat song.aiff | zorv decode - song.wav\n"
    "  zorv decode song.aiff - | sox -t wav - song.flac\n"
    "  zorv decode -q http://127.0.0.1:8000/song.aiff - | aplay\n";

// Filled by parseOptions; chooseOutputKind may still set raw afterwards from the output's name.
// The has... flags tell a limit or start given as 0 from one not given: --frames 0 writes an
// output without sound, while no --frames decodes to the end.
struct DecodeOptions {
    bool raw = false;
    bool hasStart = false;
    unsigned int startFrame = 0;
    bool hasFrames = false;
    // parseOptions accepts at most 4294967295, so a real count cannot be mistaken for the ~0 that
    // frameLimit returns for no limit.
    unsigned long long frames = 0;
    bool hasDuration = false;
    double duration = 0;
    bool quiet = false;
    bool verbose = false;
    std::string input;
    std::string output;
    zorvtool::ReadOptions read;
    zorvtool::NetOptions net;
};

// Changes the ASCII letters alone and does not depend on the locale, so the bytes of a UTF-8 name
// pass through as they are.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The extension of the last part of `path` ("" for none; a name that only
// starts with a dot has none).
std::string extensionOf(const std::string& path) {
    // The directory part is cut off before the dot is looked for; otherwise "out.d/song" would
    // seem to have the extension "d/song".
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // "song.WAV" gives "wav" and "a.b.raw" gives "raw"; ".wav" and "song." both give the empty
    // string.
    return dot == std::string::npos || dot == 0 ? std::string() : lowerCase(name.substr(dot + 1));
}

// Decides between WAV and raw by the output's name and --raw; what cannot
// be written, for a usage error.
std::string chooseOutputKind(DecodeOptions* options) {
    // Standard output has no name to judge by, so --raw alone decides there. The same holds for a
    // name without an extension below.
    if (options->output == "-") return std::string();
    const std::string extension = extensionOf(options->output);
    if (extension.empty()) return std::string();
    if (extension == "raw" || extension == "pcm") {
        // The name is enough to choose raw samples, so raw can be true from here on without --raw
        // having been given. runDecode must therefore call this before it builds the SoundOutput.
        options->raw = true;
        return std::string();
    }
    const std::string shown = zorvtool::quoted(options->output);
    if (extension == "wav") {
        // The name and the option contradict each other, and neither is preferred: the command
        // ends before anything is opened.
        if (options->raw) return "--raw writes raw samples, but OUT " + shown + " names a WAV file: name it .raw or .pcm";
        return std::string();
    }
    return "OUT " + shown + " names a ." + zorvtool::terminalSafe(extension) +
           " file, which decode does not write: it writes WAV (.wav) or raw samples (--raw, .raw, .pcm); for other"
           " formats pipe the WAV file to an encoder, e.g. zorv decode FILE - | sox -t wav - " + shown;
}

// What cannot be used on the command line, for a usage error; empty when
// everything can.
std::string parseOptions(const std::vector<std::string>& args, DecodeOptions* options) {
    zorvtool::CommandLine line;
    const std::string problem = zorvtool::splitCommandLine(
        args,
        zorvtool::withNetOptions(zorvtool::withReadOptions({{"out", 'o', "a file name or -"},
                                                            {"raw", 0, nullptr},
                                                            {"start", 0, "a sample frame"},
                                                            {"frames", 0, "a number of frames"},
                                                            {"duration", 0, "a number of seconds"},
                                                            {"quiet", 'q', nullptr}})),
        &line);
    if (!problem.empty()) return problem;
    options->verbose = line.verbose;
    bool haveOut = false;
    // The options are taken in the order of the list, so if one stands there twice the later value
    // replaces the earlier.
    for (const zorvtool::GivenOption& given : line.options) {
        std::string optionProblem;
        // A take function returns true when the option is one of its own, even if the value is
        // bad; the problem text then tells the two cases apart. This is why the text is checked
        // inside the branch.
        if (zorvtool::takeReadOption(given, &options->read, &optionProblem) ||
            zorvtool::takeNetOption(given, &options->net, &optionProblem)) {
            if (!optionProblem.empty()) return optionProblem;
        } else if (given.name == "out") {
            options->output = given.value;
            haveOut = true;
        } else if (given.name == "raw") {
            options->raw = true;
        } else if (given.name == "quiet") {
            options->quiet = true;
        } else if (given.name == "start") {
            unsigned long long frame = 0;
            // The upper bound keeps the value within 32 bits, so the cast to unsigned int below
            // loses nothing.
            if (!zorvtool::parseWholeNumber(given.value, 0xFFFFFFFFull, &frame))
                return "bad --start frame " + zorvtool::quoted(given.value) + ": give a whole number from 0 to 4294967295";
            options->startFrame = static_cast<unsigned int>(frame);
            options->hasStart = true;
        } else if (given.name == "frames") {
            if (!zorvtool::parseWholeNumber(given.value, 0xFFFFFFFFull, &options->frames))
                return "bad --frames count " + zorvtool::quoted(given.value) + ": give a whole number from 0 to 4294967295";
            options->hasFrames = true;
        } else if (given.name == "duration") {
            if (!zorvtool::parseSeconds(given.value, &options->duration))
                return "bad --duration " + zorvtool::quoted(given.value) + ": give a number of seconds, 0 or more";
            options->hasDuration = true;
        }
    }
    // Checked after the loop so that the order of the two options does not matter. The flags are
    // compared, not the values, so a limit of 0 counts as well.
    if (options->hasFrames && options->hasDuration) return "--frames and --duration both limit the length: give one";
    const std::vector<std::string>& positional = line.operands;
    // With --out the one operand is FILE; without it FILE and OUT are both needed. For "-o a.wav
    // x.aiff b.wav" wanted is 1, and positional[1], "b.wav", is reported as the first one too
    // many.
    const size_t wanted = haveOut ? 1 : 2;
    if (positional.empty()) return haveOut ? "no FILE given" : "no FILE and OUT given";
    // Reached with exactly one operand and no --out, since the empty list was dealt with above;
    // positional[0] therefore exists.
    if (positional.size() < wanted) return "no OUT given after FILE " + zorvtool::quoted(positional[0]);
    if (positional.size() > wanted)
        return "too many arguments: " + zorvtool::quoted(positional[wanted]) + (haveOut ? " after FILE" : " after FILE and OUT");
    options->input = positional[0];
    if (!haveOut) options->output = positional[1];
    return std::string();
}

// The file behind a path, "-" naming the descriptor `standardFd`.
bool identify(const std::string& path, int standardFd, struct stat* info) {
    // fstat sees what the shell redirected the descriptor to, and stat follows symbolic links, so
    // both lead to the file itself and not to the name used for it.
    return path == "-" ? fstat(standardFd, info) == 0 : stat(path.c_str(), info) == 0;
}

// Writing the output over the input would destroy it while it is read:
// also when either is given as "-" and redirected to the other.
bool sameFile(const std::string& input, const std::string& output) {
    struct stat in, out;
    // A failure here means "not the same": an output that does not exist yet cannot be the input,
    // and a missing input is reported later when runDecode opens it.
    if (!identify(input, STDIN_FILENO, &in) || !identify(output, STDOUT_FILENO, &out)) return false;
    // Pipes and terminals carry no file that could be destroyed.
    return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// For a stop that comes before runDecode has opened the output, so a file already at OUT is still
// as it was. Call it when a stop signal has arrived, as both the message and the exit code are
// made from stopSignal. The progress line is ended first so that the message starts on a line of
// its own.
int stoppedBeforeOutput() {
    zorvtool::Progress::endLineNow();
    fprintf(stderr, "%sstopped by %s before any sound was written\n", zorvtool::messagePrefix().c_str(),
            zorvtool::signalName(zorvtool::stopSignal()));
    return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
}

// The sound's length as the header gives it, in bytes; unknown for a
// stream whose header leaves it open: no length, or one within 64 KiB of the
// largest (the sizes a live source writes before it knows its end).
uint64_t knownLength(const zorvtool::SoundInput& input) {
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    // The bound 0xFFFF0000 is 65536 below 2 to the power of 32, so 0xFFFFFFFF counts as unknown.
    // The test applies to streams alone: for a file that can seek, a length of 0 means that it
    // holds no sound.
    if (input.isStream() && (format.lengthBytes == 0 || format.lengthBytes >= 0xFFFF0000u))
        return zorvtool::SoundOutput::kUnknownLength;
    return format.lengthBytes;
}

// The bytes of one read: whole frames, and no more than kStreamPieceMs of
// sound from a stream.
unsigned int pieceBytes(const zorvtool::SoundInput& input) {
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    // A block size of 0 or less is replaced by 1, so that the division below cannot be by zero.
    const unsigned int frame = format.blockAlign > 0 ? static_cast<unsigned int>(format.blockAlign) : 1;
    // Rounding down keeps the piece to whole frames: frames of 6 bytes give 43690 frames, or
    // 262140 bytes, not 262144. A frame must fit into kReadBytes, or the piece would be empty.
    unsigned int frames = kReadBytes / frame;
    if (input.isStream() && format.frequency > 0) {
        // At 44100 Hz this is 44100 / 10 = 4410 frames, which is 17640 bytes with 4-byte frames.
        const unsigned int pieceFrames = static_cast<unsigned int>(format.frequency) / (1000 / kStreamPieceMs);
        // The smaller of the two sizes wins. A rate below 10 Hz gives 0 frames in the division
        // above and is raised to 1, because a read of 0 bytes would look like the end of the
        // sound.
        if (pieceFrames < frames) frames = pieceFrames > 0 ? pieceFrames : 1;
    }
    return frames * frame;
}

// The limit --frames or --duration sets, in frames (~0 for none).
unsigned long long frameLimit(const DecodeOptions& options, int sampleRate) {
    if (options.hasFrames) return options.frames;
    // The cast drops a part of a frame: 2.5 s at 44100 Hz are 110250 frames, and 0.00001 s is
    // none. A rate of 0 or less makes the limit 0 frames.
    if (options.hasDuration) return static_cast<unsigned long long>(options.duration * (sampleRate > 0 ? sampleRate : 0));
    return ~0ull;
}

// Reads the next piece, at most `piece` and at most `left` bytes, as a call
// a stop signal may cut short; false (nothing read) when a stop came first.
bool readNextPiece(zorvtool::SoundInput& input, std::vector<unsigned char>& buffer, uint64_t left, unsigned int piece,
                   unsigned int* got, int* result) {
    // left may be the 64-bit ~0 that stands for no limit, so it is compared at full width and
    // narrowed only when it is below piece. The result never exceeds piece, which is the size of
    // the buffer.
    const unsigned int want = left < piece ? static_cast<unsigned int>(left) : piece;
    // The object is made before the stop is checked and lives until the return, so it covers both
    // the check and the read.
    zorvtool::WaitingCall waiting;
    if (waiting.stopped()) return false;
    *result = input.sound().read(buffer.data(), want, got);
    // True says that the read was made, not that it succeeded: the caller must look at the code
    // and the byte count. After false both are as the caller left them.
    return true;
}

// Reads and drops the sound before the start frame: a stream cannot seek.
// 0, or the read's code; `*skippedFrames` says how many were dropped (fewer
// when the sound ended before the start frame).
int readForward(zorvtool::SoundInput& input, unsigned int startFrame, std::vector<unsigned char>& buffer,
                unsigned int piece, uint64_t* skippedFrames) {
    const uint64_t frame = static_cast<unsigned int>(input.format().blockAlign);
    // Computed in 64 bits, since start frame 4294967295 with 4-byte frames lies nearly 16 GiB into
    // the sound.
    uint64_t left = static_cast<uint64_t>(startFrame) * frame;
    uint64_t skipped = 0;
    int result = ZORV_OK;
    while (left > 0) {
        unsigned int got = 0;
        // After a stop the code of the previous read is returned, which may well be ZORV_OK; the
        // caller has to ask stopRequested before it trusts the result.
        if (!readNextPiece(input, buffer, left, piece, &got, &result)) break;
        skipped += got;
        left -= got;
        // The bytes were counted before this test, so those that arrive together with the
        // end-of-file code are included. A read that gives nothing ends the loop too, or it would
        // run forever.
        if (result != ZORV_OK || got == 0) break;
    }
    *skippedFrames = skipped / frame;
    // ZORV_ERR_FILE_EOF can come back from here and is no failure in itself; runDecode compares
    // the skipped frames with the start frame to see whether the sound was long enough.
    return result;
}

// Works in a fixed order: check the command line, load the plug-in, open the input, move to the
// start frame, and only then open the output and copy piece by piece. A bad option, an input that
// will not open or a start past the end thus leaves an existing OUT untouched. Lengths and limits
// are counted in bytes, with a special value for "unknown" and for "no limit" that must be kept
// out of the arithmetic.
int runDecode(const std::vector<std::string>& args) {
    DecodeOptions options;
    const std::string problem = parseOptions(args, &options);
    if (!problem.empty()) return zorvtool::usageError(problem);
    // A URL is no path that stat could look up, so it skips the comparison. This comes before the
    // check of the extension, so that "song.aiff song.aiff" is told the real reason.
    if (!zorvtool::SoundInput::looksLikeUrl(options.input) && sameFile(options.input, options.output))
        return zorvtool::usageError("OUT " + zorvtool::quoted(options.output) + " is the input FILE itself");
    const std::string outputProblem = chooseOutputKind(&options);
    if (!outputProblem.empty()) return zorvtool::usageError(outputProblem);
    const std::string inputName = zorvtool::SoundInput::shownName(options.input) + zorvtool::proxyShown(options.net);
    const bool soundOnStandardOutput = zorvtool::namesStandardOutput(options.output);
    zorvtool::setStatusStream(soundOnStandardOutput, options.quiet);
    // Done before the plug-in is loaded and the input opened, because the code below asks for a
    // stop right after opening, which can wait long on a pipe or server.
    zorvtool::catchStopSignals();

    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    // The loader and the host are declared before the input, which is given their addresses; C++
    // destroys them in reverse order, so both outlive it.
    zorvhost::HostGlobal host;
    zorvtool::NetSettings settings;
    std::string failedSetting;
    // The network options have to be in place before the input is opened, since opening a URL
    // already uses them.
    int result = settings.apply(options.net, &failedSetting);
    if (result != ZORV_OK) {
        zorvtool::printError(failedSetting, result);
        return zorvtool::kExitFailure;
    }
    zorvtool::SoundInput input(&host, &loader);
    result = input.open(options.input);
    // The stop is asked about before the result, here and after each later step that can wait, so
    // that a call cut short by a signal is not reported as a fault of the input.
    if (zorvtool::stopRequested()) return stoppedBeforeOutput();
    if (result != ZORV_OK) {
        input.printOpenError(options.input, result);
        return zorvtool::kExitFailure;
    }
    if (!zorvtool::applyReadAhead(*input.file(), options.read, kReadBytes, options.quiet, inputName))
        return zorvtool::stopRequested() ? stoppedBeforeOutput() : zorvtool::kExitFailure;
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    const uint64_t frameBytes = format.blockAlign > 0 ? static_cast<unsigned int>(format.blockAlign) : 1;
    const unsigned int piece = pieceBytes(input);
    // One buffer serves both readForward and the main loop; neither asks for more than piece bytes
    // at a time.
    std::vector<unsigned char> buffer(piece);
    uint64_t length = knownLength(input);
    // --start 0 is the place where the input already stands, so nothing is moved.
    if (options.hasStart && options.startFrame > 0) {
        const bool known = length != zorvtool::SoundOutput::kUnknownLength;
        // The frame number equal to the length is refused as well: a sound of 100 frames can start
        // at 0 to 99. The message below tests for an empty sound, as 0 - 1 would wrap to
        // 4294967295.
        if (known && options.startFrame >= format.lengthPCM) {
            fprintf(stderr, "%scannot start %s at frame %u: it has %u frames (0 to %u)\n",
                    zorvtool::messagePrefix().c_str(), inputName.c_str(), options.startFrame, format.lengthPCM,
                    format.lengthPCM ? format.lengthPCM - 1 : 0);
            return zorvtool::kExitFailure;
        }
        if (input.isStream()) {
            uint64_t skipped = 0;
            result = readForward(input, options.startFrame, buffer, piece, &skipped);
            if (zorvtool::stopRequested()) return stoppedBeforeOutput();
            // The end of the sound is let through here because the next check describes it better,
            // with the number of frames there were.
            if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
                zorvtool::printError("cannot read " + inputName + " forward to frame " +
                                         std::to_string(options.startFrame) + " after " + std::to_string(skipped) +
                                         " frames",
                                     result);
                return zorvtool::kExitFailure;
            }
            // Catches a stream of unknown length and one that delivers less than its header
            // promised. A stream that ends exactly at the start frame passes, and the output then
            // holds no frames.
            if (skipped < options.startFrame) {
                fprintf(stderr, "%scannot start %s at frame %u: it ended after %llu frames\n",
                        zorvtool::messagePrefix().c_str(), inputName.c_str(), options.startFrame,
                        static_cast<unsigned long long>(skipped));
                return zorvtool::kExitFailure;
            }
        } else {
            {
                zorvtool::WaitingCall waiting;
                // ZORV_OK only fills the place of a result when a stop came first; the check after
                // the block returns before it is used. The inner braces end the WaitingCall before
                // any message is printed.
                result = waiting.stopped() ? ZORV_OK : input.sound().setPosition(options.startFrame);
            }
            if (zorvtool::stopRequested()) return stoppedBeforeOutput();
            if (result != ZORV_OK) {
                zorvtool::printError("cannot seek " + inputName + " to frame " + std::to_string(options.startFrame),
                                     result);
                return zorvtool::kExitFailure;
            }
        }
        // The output's header must state what remains: 400000 bytes of 4-byte frames from frame
        // 44100 leave 400000 - 176400 = 223600. The minimum keeps the unsigned subtraction from
        // wrapping below zero.
        if (known) length -= std::min<uint64_t>(length, options.startFrame * frameBytes);
    }
    const unsigned long long limitFrames = frameLimit(options, format.frequency);
    // The value for "no limit" is passed on as it is, since multiplying it by the frame size would
    // wrap around to an ordinary number.
    const uint64_t limitBytes = limitFrames == ~0ull ? ~0ull : limitFrames * frameBytes;
    // A limit shortens a known length; a stream of unknown length may still
    // end before the limit, so it keeps the streaming form.
    if (length != zorvtool::SoundOutput::kUnknownLength && limitBytes < length) length = limitBytes;

    const zorvtool::SoundShape shape = {format.channels, format.frequency, format.format};
    // The length is handed over before any sound is decoded, so it is the expected one; the real
    // number of bytes is known only after the loop.
    zorvtool::SoundOutput output(shape, options.raw, length, options.quiet);
    if (!output.open(options.output)) return zorvtool::kExitFailure;
    zorvtool::LoopMeter meter(options.read.cpu);
    meter.start();
    // Counts down from the limit and not from the length in the header, so without a limit the
    // codec alone decides where the sound ends. A limit of 0 skips the loop and still leaves a
    // properly closed output.
    uint64_t left = limitBytes;
    bool writeFailed = false;
    while (left > 0) {
        unsigned int got = 0;
        if (!readNextPiece(input, buffer, left, piece, &got, &result)) break;
        // Made after the read and destroyed at the end of the pass, so the meter can keep the
        // writing below apart from the decoding.
        zorvtool::LoopOutside outside(meter);
        // The end-of-file code does not leave the loop yet, because it may come with the last
        // bytes, which still have to be written. With any other code the bytes of that read are
        // dropped.
        if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) break;
        // Sound from a stream arrives live: it goes on at once.
        if (got && (!output.write(buffer.data(), got) || (input.isStream() && !output.flush()))) {
            writeFailed = true;
            break;
        }
        // ~0 stands for no limit and is not counted down.
        if (left != ~0ull) left -= got;
        // A read that succeeds but gives no bytes is taken as the end too, otherwise the loop
        // would not finish.
        if (result == ZORV_ERR_FILE_EOF || got == 0) break;
    }
    // Also clears an end-of-file code left by readForward when the loop did not run at all, as
    // with --frames 0.
    if (result == ZORV_ERR_FILE_EOF) result = ZORV_OK;
    meter.finish();
    // A stop takes precedence over a failed write or read, since the signal may be what
    // interrupted them. closeStopped supplies the exit code.
    if (zorvtool::stopSignal()) return output.closeStopped();
    if (writeFailed) {
        // The output is closed so that the frames already written are finished off; its own result
        // is not needed, as the command fails either way.
        output.close();
        return zorvtool::kExitFailure;
    }
    if (result != ZORV_OK) {
        output.close();
        zorvtool::printError("cannot read " + inputName + " after " + std::to_string(output.bytes()) + " bytes", result);
        return zorvtool::kExitFailure;
    }
    // Closing can fail although each write succeeded, so it is checked before anything below
    // reports success.
    if (!output.close()) return zorvtool::kExitFailure;
    FILE* status = zorvtool::statusStream();
    // The status stream may be null, in which case neither this summary nor the --cpu figures are
    // printed.
    if (options.verbose && status) {
        fprintf(status, "decoded %llu frames (%.3f s, %llu bytes) from %s to %s as %s\n",
                static_cast<unsigned long long>(output.frames()),
                format.frequency > 0 ? static_cast<double>(output.frames()) / format.frequency : 0.0,
                static_cast<unsigned long long>(output.bytes()), zorvtool::terminalSafe(inputName).c_str(),
                options.output == "-" ? "standard output" : zorvtool::quoted(options.output).c_str(),
                options.raw ? "raw samples" : "WAV");
    }
    if (options.read.cpu && status) meter.print(status);
    return zorvtool::kExitSuccess;
}

}  // namespace

// Stands outside the unnamed namespace but in the same file, where kHelp and runDecode can be
// seen. That namespace lets each command file have its own kHelp without a clash when the tool is
// linked.
ZORV_TOOL_COMMAND(decode, "decode", 3, "decode an AIFF file, pipe or URL to a WAV file or raw samples", kHelp,
                  runDecode);
