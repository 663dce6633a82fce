// zorv decode: plays a file through the plug-in into a standard WAV file (or,
// with --raw, the codec's bytes unchanged), optionally from a start frame.
// "-" reads a stream from standard input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "progress.h"
#include "read_options.h"
#include "sound_input.h"
#include "wav_writer.h"

namespace {

const unsigned int kReadBytes = 65536;

struct DecodeOptions {
    bool raw = false;
    bool hasStart = false;
    unsigned int startFrame = 0;
    std::string input;
    std::string output;
    zorvtool::ReadOptions read;
};

bool parseFrame(const std::string& text, unsigned int* frame) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || value > 0xFFFFFFFFull) return false;
    *frame = static_cast<unsigned int>(value);
    return true;
}

bool parseOptions(const std::vector<std::string>& args, DecodeOptions* options) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        bool bad = false;
        if (zorvtool::takeReadOption(args, &i, &options->read, &bad)) {
            if (bad) return false;
        } else if (args[i] == "--raw") {
            options->raw = true;
        } else if (args[i] == "--start") {
            if (i + 1 >= args.size() || !parseFrame(args[i + 1], &options->startFrame)) return false;
            options->hasStart = true;
            i++;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) return false;
    options->input = positional[0];
    options->output = positional[1];
    return true;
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

private:
    bool raw_ = false;
    zorvtool::RawWriter rawWriter_;
    zorvtool::WavWriter wavWriter_;
};

int runDecode(const std::vector<std::string>& args) {
    DecodeOptions options;
    if (!parseOptions(args, &options)) {
        fprintf(stderr, "usage: zorv decode [--raw] [--start FRAME] [--read-ahead SIZE] [--cpu] FILE|- OUT\n");
        return 2;
    }
    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return 1;
    zorvhost::HostGlobal host;
    zorvtool::SoundInput input(&host, &loader);
    int result = input.open(options.input);
    if (result != ZORV_OK) {
        zorvtool::printError(options.input, result);
        return 1;
    }
    if (!zorvtool::applyReadAhead(*input.file(), options.read, options.input)) return 1;
    const ZORV::ZORV_CODEC_WAVEFORMAT& format = input.format();
    uint64_t total = format.lengthBytes;
    if (options.hasStart) {
        result = input.sound().setPosition(options.startFrame);
        if (result != ZORV_OK) {
            zorvtool::printError(options.input + ": start frame " + std::to_string(options.startFrame), result);
            return 1;
        }
        const uint64_t skipped = static_cast<uint64_t>(options.startFrame) * static_cast<unsigned int>(format.blockAlign);
        total = skipped < total ? total - skipped : 0;
    }

    Output output;
    if (!output.open(options, format)) {
        fprintf(stderr, "zorv: %s: cannot write\n", options.output.c_str());
        return 1;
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
            fprintf(stderr, "zorv: %s: cannot write\n", options.output.c_str());
            return 1;
        }
        done += got;
        progress.update(done);
        if (result == ZORV_ERR_FILE_EOF || got == 0) break;
    }
    meter.finish();
    progress.finish();
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) {
        output.close();
        zorvtool::printError(options.input, result);
        return 1;
    }
    if (!output.close()) {
        fprintf(stderr, "zorv: %s: cannot write\n", options.output.c_str());
        return 1;
    }
    if (options.read.cpu) meter.print(stdout);
    return 0;
}

}  // namespace

ZORV_TOOL_COMMAND(decode, "decode",
                  "decode [--raw] [--start FRAME] [--read-ahead SIZE] [--cpu] FILE|- OUT\n"
                  "           decode to a WAV file (or raw bytes)",
                  runDecode);
