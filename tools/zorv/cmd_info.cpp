// zorv info: opens each file through the plug-in and prints what open reports
// about it, as text or as one JSON array with an object per file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "net_options.h"
#include "sound_input.h"
#include "stop.h"

namespace {

// The JSON keys for a file that cannot be opened are quoted here by hand, so a change in jsonError
// has to be repeated in this text.
const char kHelp[] =
    "usage: zorv info [--json] [-v] [--proxy P] [--timeout MS] [--ca-file CA]\n"
    "                 [--] FILE|URL|-...\n"
    "\n"
    "Opens each FILE through the plug-in as the engine would and prints what the\n"
    "codec reports: container (AIFF or AIFF-C), compression type, the stored\n"
    "coding beside the integer PCM read hands out, channels, sample rate,\n"
    "frames, duration, bit rate (stored and decoded), where the sound data\n"
    "starts, its length in bytes, the bytes per frame, the file's size, and\n"
    "the file's texts: name, author, copyright, annotation and comments. A\n"
    "coding the codec does not decode is named with its code and name.\n"
    "FILE may be a named pipe, \"-\" (standard input) or an http:// or https://\n"
    "URL, read as a stream. A file that cannot be opened is named on standard\n"
    "error and the other files are still shown; the exit code is then 1.\n"
    "\n"
    "options:\n"
    "  --json             one JSON array with an object per file; a file that\n"
    "                     cannot be opened gives\n"
    "                     {\"file\":...,\"error\":CODE,\"message\":...}\n"
    "  -v, --verbose      also name each file as it is opened, on standard error\n"
    ZORV_NET_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "  --version          print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv info samples/chord.aiff\n"
    "  zorv info --json *.aiff\n"
    "  zorv info http://127.0.0.1:8000/song.aiff\n";

using zorvtool::jsonString;

// One text of the file, copied out of the codec's structure so that it no longer depends on it.
struct Text {
    std::string id;    // "NAME", "AUTH", "(c) ", "ANNO", "COMT"
    std::string text;
    // This and marker are stored for each text, but jsonFacts writes them for "COMT" alone and
    // printText leaves them out.
    unsigned int timeStamp;
    int marker;
};

// Everything that is printed about one file, gathered first so that the text and the JSON form
// show the same values. factsOf sets the defaults and the figures from the wave format, then
// addCodecFacts replaces what the codec knows better. Numbers that may be unknown use 0 or a
// negative value, which the printing functions must turn into "unknown" or null.
struct Facts {
    std::string container;     // "AIFF" or "AIFF-C"
    std::string compression;   // the compression type as stored; "NONE" for AIFF
    std::string compressionName;
    std::string coding;        // the codec's words for the stored coding
    bool decoded;              // read decodes the stored coding
    int storedBits;
    uint64_t storedBitRate;    // 0 when unknown
    uint64_t fileBytes;        // 0 when unknown
    uint64_t bitRate;          // of the decoded sound, bits per second
    int bits;
    int format;
    int channels;
    int rate;
    unsigned int frames;
    double seconds;   // negative when the rate gives none
    unsigned int dataStart;
    unsigned int lengthBytes;
    int blockAlign;
    std::vector<Text> texts;
};

// What the codec found of the coding and the texts, through its exports.
void addCodecFacts(zorvtool::SoundInput& input, Facts* facts) {
    ZORV::ZORV_CODEC_STATE* state = input.sound().state();
    ZORV::ZORV_CODEC_CODING coding;
    // When the call fails the defaults from factsOf remain: compression "NONE", not decoded, and
    // an empty coding, which formatText and jsonFacts can both handle.
    if (ZORV_Codec_GetCoding(state, &coding) == ZORV_OK) {
        // The type is a fixed array of characters, so its size gives the length and no closing
        // zero is needed; the two names after it are read as ordinary C strings.
        facts->compression.assign(coding.compressionType, sizeof(coding.compressionType));
        facts->compressionName = coding.compressionName;
        facts->coding = coding.description;
        facts->decoded = (coding.flags & ZORV::ZORV_CODEC_CODING::kDecoded) != 0;
        facts->storedBits = coding.storedBits;
        // Guards the division. The stored rate follows from a unit of bytes that holds a number of
        // frames: 34 bytes for 64 frames at 44100 Hz are 44100 * 34 * 8 / 64 = 187425 bit/s.
        // Multiplying first, in 64 bits, keeps the precision.
        if (coding.storedUnitFrames && facts->rate > 0)
            facts->storedBitRate = static_cast<uint64_t>(facts->rate) * coding.storedUnitBytes * 8u / coding.storedUnitFrames;
    }
    // Starts at 0 so that the loop does nothing if the call fails without setting it; its result
    // is not looked at.
    unsigned int count = 0;
    ZORV_Codec_GetTextCount(state, &count);
    for (unsigned int i = 0; i < count; i++) {
        ZORV::ZORV_CODEC_TEXT text;
        // One text that cannot be fetched is left out and the others are still shown.
        if (ZORV_Codec_GetText(state, i, &text) != ZORV_OK) continue;
        facts->texts.push_back({std::string(text.id, sizeof(text.id)), std::string(text.text, text.length),
                                text.timeStamp, text.marker});
    }
}

Facts factsOf(zorvtool::SoundInput& input) {
    const ZORV::ZORV_CODEC_WAVEFORMAT& f = input.format();
    const ZORV::CodecAIFF& codec = *input.sound().codec();
    Facts facts;
    facts.container = codec.isAIFC ? "AIFF-C" : "AIFF";
    facts.compression = "NONE";
    facts.decoded = false;
    // Assumes at first that the sound is stored with the same bits as it is decoded to;
    // addCodecFacts overwrites this when the codec describes the coding.
    facts.storedBits = zorvtool::bitsOfFormat(f.format);
    facts.storedBitRate = 0;
    facts.fileBytes = input.fileBytes();
    // Negative values become 0 before the cast, as they would otherwise turn into huge unsigned
    // numbers. For 44100 Hz and 4 bytes a frame the result is 44100 * 4 * 8 = 1411200 bit/s.
    facts.bitRate = static_cast<uint64_t>(f.frequency > 0 ? f.frequency : 0) *
                    static_cast<uint64_t>(f.blockAlign > 0 ? f.blockAlign : 0) * 8u;
    facts.format = f.format;
    facts.bits = zorvtool::bitsOfFormat(f.format);
    facts.channels = f.channels;
    facts.rate = f.frequency;
    facts.frames = f.lengthPCM;
    // -1 marks a duration that cannot be computed because the rate is not positive; 0 remains the
    // true duration of an empty sound.
    facts.seconds = f.frequency > 0 ? static_cast<double>(f.lengthPCM) / f.frequency : -1.0;
    facts.dataStart = input.dataStart();
    facts.lengthBytes = f.lengthBytes;
    facts.blockAlign = f.blockAlign;
    // Must come last: it reads facts.rate for the stored bit rate and replaces defaults set above.
    addCodecFacts(input, &facts);
    return facts;
}

// "16-bit integer PCM, big-endian", "64-bit float, decoded to 32-bit integer PCM".
std::string formatText(const Facts& f) {
    const std::string output = std::to_string(f.bits) + "-bit integer PCM";
    // Without a description from the codec only the decoded form can be named.
    if (f.coding.empty()) return output;
    // For a coding that is not decoded the integer PCM is left out, because no such sound would
    // come from it.
    return f.decoded ? f.coding + ", decoded to " + output : f.coding;
}

// The labels are padded to one width so that the texts line up below the other values. An id is
// compared with all four characters, hence the space at the end of "(c) ". An id not listed,
// "COMT" among them, is shown as a comment.
const char* textLabel(const std::string& id) {
    if (id == "NAME") return "name:       ";
    if (id == "AUTH") return "author:     ";
    if (id == "(c) ") return "copyright:  ";
    if (id == "ANNO") return "annotation: ";
    return "comment:    ";
}

// Strings that come from the file or the command line go through terminalSafe, since they may hold
// control characters that a terminal would act on.
void printText(const std::string& path, const Facts& f) {
    printf("%s:\n", zorvtool::terminalSafe(path).c_str());
    printf("  container:   %s\n", f.container.c_str());
    printf("  compression: %s", zorvtool::terminalSafe(f.compression).c_str());
    if (!f.compressionName.empty()) printf(" (%s)", zorvtool::terminalSafe(f.compressionName).c_str());
    printf("\n");
    printf("  format:      %s (format %d)\n", formatText(f).c_str(), f.format);
    printf("  channels:    %d\n", f.channels);
    printf("  sample rate: %d Hz\n", f.rate);
    printf("  frames:      %u\n", f.frames);
    if (f.seconds >= 0) {
        printf("  duration:    %.3f s\n", f.seconds);
    } else {
        printf("  duration:    unknown\n");
    }
    // Two rates are shown only when the coding is decoded and its stored rate is known; otherwise
    // the one line gives the rate of the decoded form.
    if (f.decoded && f.storedBitRate) {
        printf("  bit rate:    %llu bit/s stored, %llu bit/s decoded\n", static_cast<unsigned long long>(f.storedBitRate),
               static_cast<unsigned long long>(f.bitRate));
    } else {
        printf("  bit rate:    %llu bit/s\n", static_cast<unsigned long long>(f.bitRate));
    }
    printf("  data start:  %u\n", f.dataStart);
    printf("  data bytes:  %u\n", f.lengthBytes);
    printf("  frame bytes: %d\n", f.blockAlign);
    if (f.fileBytes) {
        printf("  file size:   %llu bytes\n", static_cast<unsigned long long>(f.fileBytes));
    } else {
        printf("  file size:   unknown\n");
    }
    for (const Text& t : f.texts) printf("  %s%s\n", textLabel(t.id), zorvtool::terminalSafe(t.text).c_str());
}

std::string jsonFacts(const std::string& path, const Facts& f) {
    // Scratch space for the numeric parts, used several times over; each part has to be appended
    // to text before the next snprintf overwrites it. Strings from the file do not go in here, as
    // their length has no bound.
    char numbers[512];
    snprintf(numbers, sizeof(numbers),
             "\"bits\":%d,\"format\":%d,\"channels\":%d,\"sampleRate\":%d,\"frames\":%u,", f.bits, f.format,
             f.channels, f.rate, f.frames);
    std::string text = "{\"file\":" + jsonString(path) + ",\"container\":" + jsonString(f.container) +
                       ",\"compression\":" + jsonString(f.compression) +
                       ",\"compressionName\":" + jsonString(f.compressionName) + ",\"coding\":" + jsonString(f.coding) +
                       ",\"decoded\":" + (f.decoded ? "true" : "false") +
                       ",\"storedBits\":" + std::to_string(f.storedBits) + "," + numbers;
    // JSON has its own word for a missing value, so the negative mark from factsOf becomes null
    // and does not reach the reader as a number.
    if (f.seconds >= 0) {
        snprintf(numbers, sizeof(numbers), "\"duration\":%.6f,", f.seconds);
        text += numbers;
    } else {
        text += "\"duration\":null,";
    }
    snprintf(numbers, sizeof(numbers), "\"bitRate\":%llu,", static_cast<unsigned long long>(f.bitRate));
    text += numbers;
    // Neither branch ends with a comma; the part that follows begins with one instead. Keep the
    // two in step, or the JSON becomes invalid.
    text += f.storedBitRate ? "\"storedBitRate\":" + std::to_string(static_cast<unsigned long long>(f.storedBitRate))
                            : std::string("\"storedBitRate\":null");
    snprintf(numbers, sizeof(numbers), ",\"dataStart\":%u,\"lengthBytes\":%u,\"blockAlign\":%d,", f.dataStart,
             f.lengthBytes, f.blockAlign);
    text += numbers;
    text += f.fileBytes ? "\"fileSize\":" + std::to_string(static_cast<unsigned long long>(f.fileBytes)) : "\"fileSize\":null";
    text += ",\"texts\":[";
    for (size_t i = 0; i < f.texts.size(); i++) {
        const Text& t = f.texts[i];
        // The comma goes before each element except the first, so none is left over before the
        // closing bracket.
        text += std::string(i ? "," : "") + "{\"id\":" + jsonString(t.id) + ",\"text\":" + jsonString(t.text);
        if (t.id == "COMT")
            text += ",\"timeStamp\":" + std::to_string(t.timeStamp) + ",\"marker\":" + std::to_string(t.marker);
        text += "}";
    }
    return text + "]}";
}

// Builds the element for a file that failed to open. It needs the same SoundInput that open was
// called on, because the cause and the refused coding are kept there.
std::string jsonError(const std::string& path, int code, const zorvtool::SoundInput& input) {
    // kCannotRead is the tool's own code and not one of the codec's, so the error is given as null
    // and the cause serves as the message.
    if (code == zorvtool::SoundInput::kCannotRead)
        return "{\"file\":" + jsonString(path) + ",\"error\":null,\"message\":" + jsonString(input.cause()) + "}";
    std::string text = "{\"file\":" + jsonString(path) + ",\"error\":" + std::to_string(code) +
                       ",\"message\":" + jsonString(zorvtool::resultMeaning(code));
    if (!input.cause().empty()) text += ",\"cause\":" + jsonString(input.cause());
    // The pointer is null unless there is a coding to report; the three keys are then missing from
    // the object, not empty.
    if (const ZORV::ZORV_CODEC_CODING* coding = input.refusedCoding()) {
        text += ",\"compression\":" +
                jsonString(std::string(coding->compressionType, sizeof(coding->compressionType))) +
                ",\"compressionName\":" + jsonString(coding->compressionName) +
                ",\"coding\":" + jsonString(coding->description);
    }
    return text + "}";
}

// The array's elements, one per line, as each file is done.
class JsonArray {
public:
    // The separator is written before an element, so nothing has to be known about whether another
    // will follow. Two elements A and B come out as "[", A with a comma, B, and then "]" from end,
    // each on its own line. The flush lets a reader on a pipe have each element as soon as its
    // file is done.
    void add(const std::string& element) {
        printf("%s\n  %s", count_++ ? "," : "[", element.c_str());
        fflush(stdout);
    }
    // With no element add has not written the opening bracket, so the whole empty array is printed
    // here. Call it once, after the last add.
    void end() { printf(count_ ? "\n]\n" : "[]\n"); }

private:
    int count_ = 0;
};

// Errors in the options, the plug-in or the network settings return before the loop, and with
// --json nothing is then written to standard output. Once the loop has begun, a file that fails is
// counted and the next one is tried.
int runInfo(const std::vector<std::string>& args) {
    zorvtool::CommandLine line;
    const std::string problem =
        zorvtool::splitCommandLine(args, zorvtool::withNetOptions({{"json", 0, nullptr}}), &line);
    if (!problem.empty()) return zorvtool::usageError(problem);
    bool json = false;
    zorvtool::NetOptions net;
    for (const zorvtool::GivenOption& given : line.options) {
        std::string optionProblem;
        if (zorvtool::takeNetOption(given, &net, &optionProblem)) {
            if (!optionProblem.empty()) return zorvtool::usageError(optionProblem);
        } else if (given.name == "json") {
            json = true;
        }
    }
    const std::vector<std::string>& paths = line.operands;
    if (paths.empty()) return zorvtool::usageError("no FILE given");
    zorvtool::catchStopSignals();
    JsonArray array;
    zorvhost::PluginLoader loader;
    if (!zorvtool::loadPlugin(&loader)) return zorvtool::kExitFailure;
    zorvhost::HostGlobal host;
    zorvtool::NetSettings settings;
    std::string failedSetting;
    const int setResult = settings.apply(net, &failedSetting);
    if (setResult != ZORV_OK) {
        zorvtool::printError(failedSetting, setResult);
        return zorvtool::kExitFailure;
    }
    int failures = 0;
    for (const std::string& path : paths) {
        if (line.verbose) zorvtool::printNote("opening " + zorvtool::SoundInput::shownName(path));
        // Each path gets a fresh input, which is destroyed at the end of its pass, before the next
        // is opened; the loader and the host are shared by all of them.
        zorvtool::SoundInput input(&host, &loader);
        int result = input.open(path);
        // Tested before the result so that an open cut short by a signal is not counted or printed
        // as a bad file. Leaving by break and not by return still reaches array.end, so the JSON
        // read so far stays well formed.
        if (zorvtool::stopRequested()) break;
        if (result != ZORV_OK) {
            failures++;
            // The error goes to standard error in both forms, and with --json it is an element of
            // the array as well.
            input.printOpenError(path, result);
            if (json) array.add(jsonError(path, result, input));
            continue;
        }
        const Facts facts = factsOf(input);
        if (json) {
            array.add(jsonFacts(path, facts));
        } else {
            printText(path, facts);
            // Flushed after each file so that the text keeps its order relative to the errors on
            // standard error.
            fflush(stdout);
        }
    }
    if (json) array.end();
    // A stop signal decides the exit code even when some files had failed before it.
    if (zorvtool::stopSignal()) return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
    return failures ? zorvtool::kExitFailure : zorvtool::kExitSuccess;
}

}  // namespace

ZORV_TOOL_COMMAND(info, "info", 2, "print the format, length and data layout of AIFF files", kHelp, runInfo);
