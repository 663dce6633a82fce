/*
 * Works out what a path names, opens it through the matching kind of file and hands that file to
 * the codec. SoundInput::open sorts the path into URL, stream or disk file, and records in
 * fileFailed_ and cause_ how far it got. printOpenError later uses both to tell a file that would
 * not open from a sound the codec turned down. close undoes open and is run by both the destructor
 * and the next open.
 */
#include "sound_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "arguments.h"
#include "command.h"
#include "disk_file.h"
#include "net/url.h"
#include "stop.h"
#include "stream_file.h"

namespace zorvtool {

SoundInput::SoundInput(zorvhost::HostGlobal* host, const zorvhost::PluginLoader* loader)
    : host_(host), sound_(loader) {}

SoundInput::~SoundInput() { close(); }

namespace {

// A path that names something to read in order rather than a file to seek
// in: anything that exists but is not a regular file.
bool readsAsStream(const std::string& path) {
    // stat follows symbolic links, so a link to a pipe counts as a pipe. A missing path gives
    // false and is then tried as a disk file, and directories are left to unreadableBecause.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

}  // namespace

bool SoundInput::looksLikeUrl(const std::string& path) {
    ZORV_NET_URL parts;
    ZORV_Net_SplitUrl(path.c_str(), &parts);
    return parts.scheme != 0;
}

std::string httpStatusText(ZORV::NetFile& stream) {
    int status = 0;
    const char* reason = nullptr;
    // A status below 300 does not explain a failure, so it gives no text. Otherwise the result
    // reads like "HTTP 404 Not Found", or just "HTTP 404" without a reason.
    if (stream.getHttpStatus(&status, &reason) != ZORV_OK || status < 300) return std::string();
    std::string text = "HTTP " + std::to_string(status);
    if (reason && reason[0]) text += std::string(" ") + reason;
    return text;
}

namespace {

// The system's reason why `path` cannot be read, in the tool's words
// ("is a directory", "permission denied"), or empty when it can be opened
// (or is missing: the library names that).
std::string unreadableBecause(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::string();
    if (S_ISDIR(info.st_mode)) return "is a directory";
    // A trial open, closed again at once. Without O_NONBLOCK, opening a named pipe that has no
    // writer yet would hang here, outside the WaitingCall that open sets up for such waits.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::string();
    }
    return errno == EACCES || errno == EPERM ? "permission denied" : systemReason(errno);
}

}  // namespace

std::string refusedSchemeText(const std::string& path) {
    ZORV_NET_URL parts;
    if (ZORV_Net_SplitUrl(path.c_str(), &parts) != ZORV_ERR_UNSUPPORTED) return std::string();
    return "the URL scheme " + quoted(path.substr(0, path.find(':'))) +
           " is not supported: give an http:// or https:// URL";
}

std::string SoundInput::shownName(const std::string& path) { return path == "-" ? "standard input" : quoted(path); }

// The result comes from one of three stages: the checks on the path, the file's own open, or the
// codec's open. fileFailed_ starts as true and turns false only once the file is open, so an early
// return counts as a failure of the file.
int SoundInput::open(const std::string& path) {
    close();
    cause_.clear();
    fileFailed_ = true;
    isUrl_ = looksLikeUrl(path);
    isStream_ = isUrl_ || path == "-" || readsAsStream(path);
    cause_ = isUrl_ || path == "-" ? std::string() : refusedSchemeText(path);
    if (!cause_.empty()) return ZORV_ERR_UNSUPPORTED;
    if (!isUrl_ && path != "-") {
        cause_ = unreadableBecause(path);
        if (!cause_.empty()) return kCannotRead;
    }
    netFile_ = nullptr;
    if (isUrl_) {
        std::unique_ptr<ZORV::NetFile> stream = newNetFile();
        // A plain pointer to the object that file_ owns, taken before the move empties `stream`;
        // it must not be used after file_ is reset.
        netFile_ = stream.get();
        file_ = std::move(stream);
    } else if (isStream_) {
        file_.reset(new zorvhost::StreamFile());
    } else {
        file_.reset(new zorvhost::DiskFile());
    }
    WaitingCall waiting;   // a server or a pipe's writer may keep us waiting
    // The file object exists by now but was never opened; fileOpen_ is still false, so close()
    // deletes it without closing it.
    if (waiting.stopped()) return ZORV_ERR_FILE_EOF;
    int result = file_->open(path.c_str(), 0, false, nullptr);
    fileFailed_ = result != ZORV_OK;
    if (fileFailed_) {
        if (netFile_) cause_ = httpStatusText(*netFile_);
        return result;
    }
    // Set before the codec is tried, so that a file whose sound is refused still gets closed.
    fileOpen_ = true;
    return sound_.open(file_.get(), host_->record());
}

// 0 stands for both "not open" and "length unknown", so a caller cannot take it for an empty file.
uint64_t SoundInput::fileBytes() const {
    if (!file_ || !fileOpen_) return 0;
    const unsigned int length = file_->openLength;
    return length == ZORV::File::kUnknownLength ? 0 : length;
}

void SoundInput::printOpenError(const std::string& path, int result) const {
    if (result == kCannotRead) {
        fprintf(stderr, "%scannot open %s: %s\n", messagePrefix().c_str(), shownName(path).c_str(), cause_.c_str());
        return;
    }
    printError((fileFailed_ ? "cannot open " : "cannot open the sound in ") + shownName(path), result,
               fileFailed_ ? cause_ : refusedCodingText());
}

// Null unless the file itself opened and the codec marked the coding as refused; other failures of
// the codec's open get no text about compression.
const ZORV::ZORV_CODEC_CODING* SoundInput::refusedCoding() const {
    if (fileFailed_) return nullptr;
    const ZORV::ZORV_CODEC_CODING* coding = sound_.failedOpenCoding();
    return coding && (coding->flags & ZORV::ZORV_CODEC_CODING::kRefused) ? coding : nullptr;
}

std::string SoundInput::refusedCodingText() const {
    const ZORV::ZORV_CODEC_CODING* coding = refusedCoding();
    if (!coding) return std::string();
    // Built from the array's full size, so the type needs no terminating zero.
    const std::string type(coding->compressionType, sizeof(coding->compressionType));
    // The codec's description is preferred, and the name stored in the file is used only when
    // there is none.
    std::string text = "its compression " + quoted(type);
    if (coding->description[0]) text += std::string(" (") + coding->description + ")";
    else if (coding->compressionName[0]) text += " (named " + quoted(coding->compressionName) + " in the file)";
    return text + " is not supported";
}

// The order matters: the sound reads through the file, so it goes first, and the network is shut
// down only after the file that uses it is gone.
void SoundInput::close() {
    sound_.close();
    if (file_ && fileOpen_) file_->close();
    fileOpen_ = false;
    file_.reset();
    if (isUrl_) ZORV::NetFile::shutDown();
}

std::unique_ptr<ZORV::NetFile> newNetFile() {
    // The largest piece the stream file receives in one call; and no more
    // than the usual metadata intervals (8192, 16000), so that a block's
    // fill never takes in two titles.
    const unsigned int kStreamBlockBytes = 4096;
    // A new file takes its block size from the layer's default.
    const unsigned int defaultBlock = ZORV::File::gBufferSize;
    // The default is shared by the whole process, so it is changed only around the constructor. A
    // file created by another thread in that moment would get the small block too.
    ZORV::File::gBufferSize = kStreamBlockBytes;
    std::unique_ptr<ZORV::NetFile> file(new ZORV::NetFile());
    ZORV::File::gBufferSize = defaultBlock;
    return file;
}

// A null `path` means the default plug-in. After true, description() is not null, which
// printVersion relies on.
bool loadPlugin(zorvhost::PluginLoader* loader, const char* path) {
    if (!path) path = zorvhost::PluginLoader::defaultPath();
    int result = loader->load(path);
    if (result != ZORV_OK) {
        printError("cannot load the plug-in " + quoted(path) + " (" + loader->error() + ")", result);
        return false;
    }
    if (!loader->description()) {
        fprintf(stderr, "zorv: the plug-in %s returned no codec description\n", quoted(path).c_str());
        return false;
    }
    return true;
}

// Holds only for formats whose number equals their bytes per sample: 2 gives 16 bits, 3 gives 24.
int bitsOfFormat(int format) { return format * 8; }

}  // namespace zorvtool
