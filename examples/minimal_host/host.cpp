// minimal_host: everything a host does to play one sound through the plug-in.
//
//   minimal_host SOURCE [--track N] [--read-ahead BYTES] [--raw OUT]
//
// SOURCE is an AIFF or AIFF-C file, an http:// stream or a CD drive
// (/dev/cdrom, track 1 unless --track N). The host prints the sound's format
// and any tags, reads the whole sound (ten seconds of a stream), prints how
// many bytes came and their checksum, and with --raw writes those bytes to
// OUT. Files and streams are decoded by the plug-in through its four
// callbacks; a CD track is raw audio, read through the file layer alone.
// Exit status: 0 when the sound was played to its end, 1 otherwise, 2 for a
// bad command line.
#include <zorvaiff.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// --- 1. The host's own file class: a ZORV::File over POSIX calls. -----------
// The library asks four things of a concrete file: open (giving the length),
// close, read a number of bytes, and seek to an absolute position.
class PosixFile : public ZORV::File {
public:
    ~PosixFile() override { reallyClose(); }

    int reallyOpen(const char* path, unsigned int* lengthOut) override {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return errno == ENOENT ? ZORV_ERR_FILE_NOTFOUND : ZORV_ERR_FILE_BAD;
        struct stat info;
        if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            reallyClose();
            return ZORV_ERR_FILE_BAD;
        }
        *lengthOut = static_cast<unsigned int>(info.st_size);
        return ZORV_OK;
    }
    int reallyClose() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return ZORV_OK;
    }
    // Reads all `bytes` unless the data ends first: then 21 with what came.
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override {
        unsigned int got = 0;
        while (got < bytes) {
            ssize_t n = ::read(fd_, static_cast<char*>(destination) + got, bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *bytesRead = got;
                return n == 0 ? ZORV_ERR_FILE_EOF : ZORV_ERR_FILE_BAD;
            }
            got += static_cast<unsigned int>(n);
        }
        *bytesRead = got;
        return ZORV_OK;
    }
    int reallySeek(unsigned int devicePosition) override {
        return lseek(fd_, static_cast<off_t>(devicePosition), SEEK_SET) < 0 ? ZORV_ERR_FILE_COULDNOTSEEK : ZORV_OK;
    }

private:
    int fd_ = -1;
};

// --- 2. The global record and the memory pool. ------------------------------
// Callback mode: the pool's three callbacks stay at their defaults (the
// system heap); init still wants a small region for the pool's own lock.
struct Engine {
    ZORV::MemPool pool;
    ZORV::Global global{0, &pool};
    unsigned char region[4096];

    bool start() {
        if (pool.init(region, sizeof(region), 256) != ZORV_OK) return false;
        ZORV::gGlobal = &global;   // the file layer allocates before any codec open
        // The lock behind the disk-busy flag (ZORV_File_SetDiskBusy).
        return ZORV_OS_CriticalSection_Create(&ZORV::File::gFileCrit, false) == ZORV_OK;
    }
    void stop() {
        ZORV::File::shutDown();    // file threads, network and CD layers, and gFileCrit
        ZORV::gGlobal = nullptr;
        pool.close();
    }
};

// --- 3. The plug-in, loaded as an engine loads any codec. -------------------
const ZORV::ZORV_CODEC_DESCRIPTION_EX* loadCodec(void** library) {
    *library = dlopen("libzorvaiff.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!*library) return nullptr;
    typedef ZORV::ZORV_CODEC_DESCRIPTION_EX* (*Entry)();
    Entry entry = reinterpret_cast<Entry>(dlsym(*library, "ZORVGetCodecDescriptionEx"));
    return entry ? entry() : nullptr;
}

// Prints the tags the file has gathered since the last call: response headers
// and titles of a stream, the CD's "CDTOC". The copy never waits for a fill
// that reads the device, even while the stream's file thread fills.
void printNewTags(ZORV::File& file) {
    ZORV::Metadata fresh;   // the host's own list: the new tags are copied into it
    if (file.copyTags(&fresh) == ZORV_OK) {
        ZORV_TAG tag;
        while (fresh.getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (tag.dataType == ZORV_TAGDATATYPE_STRING && tag.tagData)
                printf("tag %s: %s\n", tag.name, static_cast<const char*>(tag.tagData));
            else
                printf("tag %s: %u bytes\n", tag.name, tag.dataLength);
        }
    }
    // A list on the stack ends its tags one by one.
    while (!fresh.isLone()) {
        ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(fresh.next);
        tag->unlink();
        tag->release();
    }
}

unsigned int fnv1a(unsigned int hash, const unsigned char* bytes, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

struct Options {
    std::string source;
    unsigned int track = 0;
    unsigned int readAhead = 0;
    std::string rawOut;
};

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--track" && hasValue) options->track = static_cast<unsigned int>(atoi(argv[++i]));
        else if (arg == "--read-ahead" && hasValue) options->readAhead = static_cast<unsigned int>(atoi(argv[++i]));
        else if (arg == "--raw" && hasValue) options->rawOut = argv[++i];
        else if (options->source.empty() && arg[0] != '-') options->source = arg;
        else return false;
    }
    return !options->source.empty();
}

// Reads the whole sound (a stream: about ten seconds) from `next`, prints the
// count and checksum of the bytes and writes them to --raw. 0 when the data
// ended (21) or a stream's ten seconds were read.
template <typename ReadStep>
int drain(ReadStep next, unsigned long long limit, const Options& options, ZORV::File& file, bool isStream) {
    FILE* raw = options.rawOut.empty() ? nullptr : fopen(options.rawOut.c_str(), "wb");
    unsigned char buffer[16384];
    unsigned long long total = 0;
    unsigned int hash = 2166136261u;
    int result;
    do {
        unsigned int got = 0;
        result = next(buffer, static_cast<unsigned int>(sizeof(buffer)), &got);
        hash = fnv1a(hash, buffer, got);
        total += got;
        if (raw && got) fwrite(buffer, 1, got, raw);
        if (isStream) printNewTags(file);   // new titles arrive while playing
    } while (result == ZORV_OK && total < limit);
    if (raw) fclose(raw);
    printf("read %llu bytes fnv1a %08x\n", total, hash);
    if (result == ZORV_ERR_FILE_EOF || (isStream && result == ZORV_OK)) return 0;
    fprintf(stderr, "minimal_host: read failed: result %d\n", result);
    return 1;
}

// --- 4. One sound: codec object and the four callbacks. ---------------------
int playThroughCodec(const ZORV::ZORV_CODEC_DESCRIPTION_EX* codec, Engine& engine, ZORV::File& file,
                     const Options& options, bool isStream) {
    // The codec object: zero-filled, of the size the description gives, with
    // the global record at offset 24 and the file at offset 224.
    ZORV::CodecAIFF* sound = static_cast<ZORV::CodecAIFF*>(calloc(1, codec->objectSize));
    if (!sound) return 1;
    sound->global = &engine.global;
    sound->file = &file;

    int status = 1;
    int result = codec->open(&sound->state, 0, nullptr);
    if (result == ZORV_OK) {
        const ZORV::ZORV_CODEC_WAVEFORMAT* format = sound->state.waveFormat;
        printf("format %d channels %d rate %d frames %u bytes %u\n", format->format, format->channels,
               format->frequency, format->lengthPCM, format->lengthBytes);
        printNewTags(file);
        // Little-endian sample bytes come back; 21 comes with the last of them.
        auto next = [&](void* buffer, unsigned int bytes, unsigned int* got) {
            return codec->read(&sound->state, buffer, bytes, got);
        };
        unsigned long long limit = isStream ? 10ull * format->frequency * format->blockAlign : ~0ull;
        status = drain(next, limit, options, file, isStream);
        // Back to the first frame, as a looping sound would.
        if (!isStream && codec->setPosition(&sound->state, 0, 0, ZORV::kCodecTimeUnitPcm) != ZORV_OK) status = 1;
        codec->close(&sound->state);
    } else {
        fprintf(stderr, "minimal_host: not a playable sound: result %d\n", result);
    }
    // The wave-format record is the host's to free, also after a failed open.
    if (sound->waveFormatMemory) engine.pool.free(sound->waveFormatMemory, __FILE__, __LINE__, 0);
    free(sound);
    return status;
}

// --- 5. A CD track: raw 16-bit stereo 44100 Hz, read through the file itself.
int playCdTrack(ZORV::CddaFile& cd, const Options& options) {
    unsigned int bytes = 0;
    cd.getSize(&bytes);
    printf("format 2 channels 2 rate 44100 frames %u bytes %u\n", bytes / 4, bytes);
    printNewTags(cd);   // "CDTOC", once per open
    auto next = [&](void* buffer, unsigned int size, unsigned int* got) { return cd.read(buffer, 1, size, got); };
    return drain(next, ~0ull, options, cd, false);
}

// Opens the source on `file`, selects the track, starts the read-ahead, plays.
int play(const ZORV::ZORV_CODEC_DESCRIPTION_EX* codec, Engine& engine, ZORV::File& file, const Options& options,
         bool isCd) {
    int result = file.open(options.source.c_str(), 0, false, nullptr);
    if (result != ZORV_OK) {
        fprintf(stderr, "minimal_host: cannot open %s: result %d\n", options.source.c_str(), result);
        return 1;
    }
    int status = 1;
    ZORV::CddaFile* cd = isCd ? static_cast<ZORV::CddaFile*>(&file) : nullptr;
    // Tracks are counted from 0 by openTrack. A track is chosen before
    // read-ahead starts, never while a fill may run.
    unsigned int track = options.track ? options.track : 1;
    if (cd && (result = cd->openTrack(track - 1)) != ZORV_OK) {
        fprintf(stderr, "minimal_host: no track %u: result %d\n", track, result);
    } else if (options.readAhead && (result = file.enableDoubleBuffer(options.readAhead)) != ZORV_OK) {
        fprintf(stderr, "minimal_host: cannot read ahead: result %d\n", result);
    } else if (cd) {
        status = playCdTrack(*cd, options);
    } else {
        bool isStream = options.source.compare(0, 7, "http://") == 0;
        status = playThroughCodec(codec, engine, file, options, isStream);
    }
    file.close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: minimal_host SOURCE [--track N] [--read-ahead BYTES] [--raw OUT]\n");
        return 2;
    }
    void* library = nullptr;
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* codec = loadCodec(&library);
    if (!codec) {
        fprintf(stderr, "minimal_host: cannot load the plug-in: %s\n", dlerror());
        return 1;
    }
    printf("codec %s %u.%u.%u\n", codec->name, codec->version >> 16, (codec->version >> 8) & 0xFF,
           codec->version & 0xFF);

    Engine engine;
    if (!engine.start()) return 1;
    int status = 1;
    if (options.source.compare(0, 7, "http://") == 0) {
        ZORV::NetFile stream;
        status = play(codec, engine, stream, options, false);
    } else if (ZORV::ZORV_OS_CDDA_IsDeviceName(const_cast<char*>(options.source.c_str()))) {
        ZORV::CddaFile cd;
        cd.init(false, true);   // jitter correction on
        status = play(codec, engine, cd, options, true);
        cd.releaseTags();
    } else {
        PosixFile disk;
        status = play(codec, engine, disk, options, false);
    }
    engine.stop();
    dlclose(library);
    return status;
}
