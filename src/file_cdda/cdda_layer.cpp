// Starting and stopping the CD layer on behalf of the CD track files. Kept
// apart from the file operations so that the file layer's shutdown needs only
// the device layer.
#include "file_cdda/cdda_file.h"

#include "file/file_state.h"

namespace ZORV {

namespace {
[[maybe_unused]] const int kShutdownRegistered = addFileLayerShutdownHook(&CddaFile::shutDown);
}  // namespace

int CddaFile::init(bool unused, bool jitter) {
    jitterCorrection = jitter ? 1 : 0;
    return ZORV_OS_CDDA_Init(unused);
}

int CddaFile::shutDown() { return ZORV_OS_CDDA_Shutdown(); }

}  // namespace ZORV
