// zorv info: opens each file through the plug-in and prints what open reports
// about it, as text or as one JSON object per file and line.
#include <cstdio>
#include <string>

#include "arguments.h"
#include "command.h"
#include "sound_input.h"

namespace {

const char kHelp[] =
    "usage: zorv info [--json] FILE...\n"
    "\n"
    "Opens each FILE through the plug-in as the engine would and prints what the\n"
    "codec reports: sample format (bits), channels, sample rate, frames,\n"
    "duration, where the sound data starts, its length in bytes and the bytes\n"
    "per frame. A file that cannot be opened is named on standard error and the\n"
    "other files are still shown; the exit code is then 1.\n"
    "\n"
    "options:\n"
    "  --json      one JSON object per file and line; a file that cannot be\n"
    "              opened gives {\"file\":...,\"error\":CODE,\"message\":...}\n"
    "  -h, --help  print this help\n"
    "\n"
    "examples:\n"
    "  zorv info samples/chord.aiff\n"
    "  zorv info --json *.aiff\n";

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Facts {
    int bits;
    int format;
    int channels;
    int rate;
    unsigned int frames;
    double seconds;   // negative when the rate gives none
    unsigned int dataStart;
    unsigned int lengthBytes;
    int blockAlign;
};

Facts factsOf(const zorvtool::SoundInput& input) {
    const ZORV::ZORV_CODEC_WAVEFORMAT& f = input.format();
    Facts facts;
    facts.format = f.format;
    facts.bits = zorvtool::bitsOfFormat(f.format);
    facts.channels = f.channels;
    facts.rate = f.frequency;
    facts.frames = f.lengthPCM;
    facts.seconds = f.frequency > 0 ? static_cast<double>(f.lengthPCM) / f.frequency : -1.0;
    facts.dataStart = input.dataStart();
    facts.lengthBytes = f.lengthBytes;
    facts.blockAlign = f.blockAlign;
    return facts;
}

void printText(const std::string& path, const Facts& f) {
    printf("%s:\n", path.c_str());
    printf("  format:      %d-bit integer PCM (format %d)\n", f.bits, f.format);
    printf("  channels:    %d\n", f.channels);
    printf("  sample rate: %d Hz\n", f.rate);
    printf("  frames:      %u\n", f.frames);
    if (f.seconds >= 0) {
        printf("  duration:    %.3f s\n", f.seconds);
    } else {
        printf("  duration:    unknown\n");
    }
    printf("  data start:  %u\n", f.dataStart);
    printf("  data bytes:  %u\n", f.lengthBytes);
    printf("  frame bytes: %d\n", f.blockAlign);
}

void printJson(const std::string& path, const Facts& f) {
    printf("{\"file\":%s,\"bits\":%d,\"format\":%d,\"channels\":%d,\"sampleRate\":%d,\"frames\":%u,",
           jsonString(path).c_str(), f.bits, f.format, f.channels, f.rate, f.frames);
    if (f.seconds >= 0) {
        printf("\"duration\":%.6f,", f.seconds);
    } else {
        printf("\"duration\":null,");
    }
    printf("\"dataStart\":%u,\"lengthBytes\":%u,\"blockAlign\":%d}\n", f.dataStart, f.lengthBytes, f.blockAlign);
}

void printJsonError(const std::string& path, int code) {
    printf("{\"file\":%s,\"error\":%d,\"message\":%s}\n", jsonString(path).c_str(), code,
           jsonString(zorvtool::resultMeaning(code)).c_str());
}

int runInfo(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return zorvtool::usageError("unknown option " + zorvtool::quoted(a));
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) return zorvtool::usageError("no FILE given");
    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    zorvhost::HostGlobal host;
    int failures = 0;
    for (const std::string& path : paths) {
        zorvtool::SoundInput input(&host, &loader);
        int result = input.open(path);
        if (result != ZORV_OK) {
            failures++;
            input.printOpenError(path, result);
            if (json) printJsonError(path, result);
            continue;
        }
        const Facts facts = factsOf(input);
        if (json) {
            printJson(path, facts);
        } else {
            printText(path, facts);
        }
        fflush(stdout);
    }
    return failures ? zorvtool::kExitFailure : zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(info, "info", 2, "print the format, length and data layout of AIFF files", kHelp, runInfo);
