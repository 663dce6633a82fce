#include "sound_input.h"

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
    if (result != ZORV_OK) return result;
    fileOpen_ = true;
    return sound_.open(file_.get(), host_->record());
}

void SoundInput::close() {
    sound_.close();
    if (file_ && fileOpen_) file_->close();
    fileOpen_ = false;
    file_.reset();
}

bool loadPlugin(zorvhost::PluginLoader* loader) {
    int result = loader->load();
    if (result != ZORV_OK) {
        printError(loader->error(), result);
        return false;
    }
    return true;
}

int bitsOfFormat(int format) { return format * 8; }

}  // namespace zorvtool
