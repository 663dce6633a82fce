#include "sound_input.h"

#include <cstdio>

#include "arguments.h"
#include "command.h"
#include "disk_file.h"
#include "stream_file.h"

namespace zorvtool {

SoundInput::SoundInput(zorvhost::HostGlobal* host, const zorvhost::PluginLoader* loader)
    : host_(host), sound_(loader) {}

SoundInput::~SoundInput() { close(); }

int SoundInput::open(const std::string& path) {
    close();
    isStream_ = path == "-";
    if (isStream_) {
        file_.reset(new zorvhost::StreamFile());
    } else {
        file_.reset(new zorvhost::DiskFile());
    }
    int result = file_->open(path.c_str(), 0, false, nullptr);
    fileFailed_ = result != ZORV_OK;
    if (fileFailed_) return result;
    fileOpen_ = true;
    return sound_.open(file_.get(), host_->record());
}

void SoundInput::printOpenError(const std::string& path, int result) const {
    const std::string what = path == "-" ? "standard input" : quoted(path);
    printError((fileFailed_ ? "cannot open " : "cannot open the sound in ") + what, result);
}

void SoundInput::close() {
    sound_.close();
    if (file_ && fileOpen_) file_->close();
    fileOpen_ = false;
    file_.reset();
}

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

int bitsOfFormat(int format) { return format * 8; }

}  // namespace zorvtool
