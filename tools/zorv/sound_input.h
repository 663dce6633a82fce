// Opens one sound for a sub-command the way the engine would: a disk file for
// a regular file, a stream that cannot seek for "-" (standard input) and for
// anything else that can be read (a named pipe, /dev/stdin, a process
// substitution), the library's stream file for an http:// URL, and the codec
// through the plug-in's callbacks over whichever it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "sound.h"

namespace zorvtool {

class SoundInput {
public:
    // What open returns when the system refuses the file before the library
    // sees it (a directory, no permission); cause() says why.
    static const int kCannotRead = -1;

    explicit SoundInput(zorvhost::HostGlobal* host, const zorvhost::PluginLoader* loader);
    ~SoundInput();
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;

    // 0, or the result of opening the file or the sound; printOpenError
    // then names the step that failed. A stop signal that arrives while a
    // stream or pipe is awaited ends the process there (exit 128 + signal).
    int open(const std::string& path);
    void printOpenError(const std::string& path, int result) const;
    // After a failed open, the words that name a coding the codec refused
    // ("its compression 'GSM ' (GSM 06.10) is not supported"), or empty.
    std::string refusedCodingText() const;
    // The refused coding, or null.
    const ZORV::ZORV_CODEC_CODING* refusedCoding() const;
    // After a failed open of the file: the words that name the cause beyond
    // the library's code ("is a directory", "HTTP 404 Not Found"), or empty.
    const std::string& cause() const { return cause_; }
    void close();

    zorvhost::Sound& sound() { return sound_; }
    ZORV::File* file() { return file_.get(); }
    const ZORV::ZORV_CODEC_WAVEFORMAT& format() const { return *sound_.waveFormat(); }
    unsigned int dataStart() const { return sound_.codec()->dataStart; }
    bool isStream() const { return isStream_; }
    bool isUrl() const { return isUrl_; }
    // The size of what was opened in bytes, when known (a disk file's size,
    // a response's length), else 0.
    uint64_t fileBytes() const;
    // How a path is named in messages: 'path', or "standard input" for "-".
    static std::string shownName(const std::string& path);
    // True for a URL this command reads through the stream file.
    static bool looksLikeUrl(const std::string& path);

private:
    zorvhost::HostGlobal* host_;
    std::unique_ptr<ZORV::File> file_;
    ZORV::NetFile* netFile_ = nullptr;   // file_ when it is a stream file
    std::string cause_;
    zorvhost::Sound sound_;
    bool fileOpen_ = false;
    bool isStream_ = false;
    bool isUrl_ = false;
    bool fileFailed_ = false;   // the last open failed on the file, not the sound
};

// For a URL of a scheme the library's splitter refuses ("ftp://..."), the
// words that say so; else empty.
std::string refusedSchemeText(const std::string& path);

// "HTTP 404 Not Found" after an opening a server refused with that status,
// or empty, from the library's record of the last status line.
std::string httpStatusText(ZORV::NetFile& stream);

// The library's stream file with blocks sized for a network stream: 4 KiB
// rather than the file layer's 2048 bytes, which would cost a receive call
// for every 2 KiB of sound.
std::unique_ptr<ZORV::NetFile> newNetFile();

// Loads the plug-in once for a command (`path`, or the default one); prints
// the error and returns false when it cannot be loaded.
bool loadPlugin(zorvhost::PluginLoader* loader, const char* path = nullptr);

// Bits per sample of the codec's format code (the container width).
int bitsOfFormat(int format);

}  // namespace zorvtool
