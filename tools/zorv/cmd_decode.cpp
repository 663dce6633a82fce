// zorv decode: plays a file through the plug-in into a standard WAV file (or,
// with --raw, the codec's bytes unchanged), optionally from a start frame.
// "-" reads a stream from standard input.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "progress.h"
#include "read_options.h"
#include "sound_input.h"
#include "wav_writer.h"

namespace {

const unsigned int kReadBytes = 65536;

const char kHelp[] =
    "usage: zorv decode [--raw] [--start FRAME] [--read-ahead SIZE] [--cpu]\n"
    "                   FILE|- OUT\n"
    "\n"
    "Plays FILE through the plug-in as the engine would and writes the decoded\n"
    "sound to OUT as a standard WAV file: 8-bit samples (signed in AIFF) become\n"
    "WAV's unsigned form, and more than two channels or more than 16 bits use\n"
    "the extensible header. \"-\" reads a stream that cannot seek from standard\n"
    "input. A progress bar appears on standard error when it is a terminal. OUT\n"
    "is created or replaced; after a failure it holds what was decoded so far.\n"
    "\n"
    "options:\n"
    "  --raw              write the codec's bytes unchanged (little-endian, 8-bit\n"
    "                     signed) instead of a WAV file\n"
    "  --start FRAME      begin at sample frame FRAME (0 is the first) through the\n"
    "                     codec's set position\n"
    ZORV_READ_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "\n"
    "examples:\n"
    "  zorv decode song.aiff song.wav\n"
    "  zorv decode --raw --start 44100 song.aiff tail.raw\n"
    "  cat song.aiff | zorv decode - song.wav\n";

struct DecodeOptions {
    bool raw = false;
    bool hasStart = false;
    unsigned int startFrame = 0;
    std::string input;
    std::string output;
    zorvtool::ReadOptions read;
};

// What cannot be used on the command line, for a usage error; empty when
// everything can.
std::string parseOptions(const std::vector<std::string>& args, DecodeOptions* options) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        std::string problem;
        if (zorvtool::takeReadOption(args, &i, &options->read, &problem)) {
            if (!problem.empty()) return problem;
        } else if (args[i] == "--raw") {
            options->raw = true;
        } else if (args[i] == "--start") {
            if (i + 1 >= args.size()) return "--start needs a value: a sample frame";
            unsigned long long frame = 0;
            if (!zorvtool::parseWholeNumber(args[++i], 0xFFFFFFFFull, &frame))
                return "bad --start frame " + zorvtool::quoted(args[i]) + ": give a whole number from 0 to 4294967295";
            options->startFrame = static_cast<unsigned int>(frame);
            options->hasStart = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return "unknown option " + zorvtool::quoted(args[i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.empty()) return "no FILE and OUT given";
    if (positional.size() == 1) return "no OUT given after FILE " + zorvtool::quoted(positional[0]);
    if (positional.size() > 2) return "too many arguments: " + zorvtool::quoted(positional[2]) + " after FILE and OUT";
    options->input = positional[0];
    options->output = positional[1];
    return std::string();
}

// Writing the output over the input would destroy it while it is read.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Output in either form behind one face.
class Output {
public:
    bool open(const DecodeOptions& options, const ZORV::ZORV_CODEC_WAVEFORMAT& format) {
        raw_ = options.raw;
        return raw_ ? rawWriter_.open(options.output)
                    : wavWriter_.open(options.output, format.channels, format.frequency, format.format);
    }
    bool write(unsigned char* bytes, size_t count) {
        return raw_ ? rawWriter_.write(bytes, count) : wavWriter_.write(bytes, count);
    }
    bool close() { return raw_ ? rawWriter_.close() : wavWriter_.close(); }
    int error() const { return raw_ ? rawWriter_.error() : wavWriter_.error(); }

private:
    bool raw_ = false;
    zorvtool::RawWriter rawWriter_;
    zorvtool::WavWriter wavWriter_;
};

int failedWrite(const Output& output, const std::string& path) {
    zorvtool::printSystemError("cannot write " + zorvtool::quoted(path), output.error());
    return zorvtool::kExitFailure;
}

int runDecode(const std::vector<std::string>& args) {
    DecodeOptions options;
    const std::string problem = parseOptions(args, &options);
    if (!problem.empty()) return zorvtool::usageError(problem);
    if (options.input != "-" && sameFile(options.input, options.output))
        return zorvtool::usageError("OUT " + zorvtool::quoted(options.output) + " is the input FILE itself");
    const std::string inputName = options.input == "-" ? "standard input" : zorvtool::quoted(options.input);

    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    zorvhost::HostGlobal host;
    zorvtool::SoundInput input(&host, &loader);
    int result = input.open(options.input);
    if (result != ZORV_OK) {
        input.printOpenError(options.input, result);
        return zorvtool::kExitFailure;
    }
    if (!zorvtool::applyReadAhead(*input.file(), options.read, inputName)) return zorvtool::kExitFailure;
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    uint64_t total = format.lengthBytes;
    if (options.hasStart) {
        result = input.sound().setPosition(options.startFrame);
        if (result != ZORV_OK) {
            zorvtool::printError("cannot seek " + inputName + " to frame " + std::to_string(options.startFrame), result);
            return zorvtool::kExitFailure;
        }
        const uint64_t skipped = static_cast<uint64_t>(options.startFrame) * static_cast<unsigned int>(format.blockAlign);
        total = skipped < total ? total - skipped : 0;
    }

    Output output;
    if (!output.open(options, format)) {
        zorvtool::printSystemError("cannot create " + zorvtool::quoted(options.output), output.error());
        return zorvtool::kExitFailure;
    }
    // A stream's header may promise more than it brings; the bar then only counts.
    zorvtool::Progress progress(input.isStream() ? 0 : total);
    std::vector<unsigned char> buffer(kReadBytes);
    uint64_t done = 0;
    zorvtool::LoopMeter meter;
    meter.start();
    for (;;) {
        unsigned int got = 0;
        result = input.sound().read(buffer.data(), kReadBytes, &got);
        zorvtool::LoopOutside outside(meter);
        if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) break;
        if (got && !output.write(buffer.data(), got)) {
            progress.finish();
            return failedWrite(output, options.output);
        }
        done += got;
        progress.update(done);
        if (result == ZORV_ERR_FILE_EOF || got == 0) break;
    }
    meter.finish();
    progress.finish();
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
        output.close();
        zorvtool::printError("cannot read " + inputName + " after " + std::to_string(done) + " bytes", result);
        return zorvtool::kExitFailure;
    }
    if (!output.close()) return failedWrite(output, options.output);
    if (options.read.cpu) meter.print(stdout);
    return zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(decode, "decode", 3, "decode an AIFF file or standard input to a WAV file or raw bytes", kHelp,
                  runDecode);
