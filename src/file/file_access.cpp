// Small operations around the file core: typed reads, the start offset,
// names, the base defaults for size and tags, and the disk-busy flag.
#include "file/file.h"

#include "file/file_state.h"
#include "metadata/metadata.h"
#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const unsigned int kNameCapacity = 256;

// Reads `width` bytes through the file (swapping and unscrambling included)
// and forms them into a value in the host's little-endian order.
int readLittleEndian(File* file, unsigned int width, unsigned int* value) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    int result = file->read(bytes, width, 1, nullptr);
    unsigned int formed = 0;
    for (unsigned int i = 0; i < width; i++) formed |= static_cast<unsigned int>(bytes[i]) << (8 * i);
    *value = formed;
    return result;
}

template <typename T>
int readValue(File* file, unsigned int width, bool signExtend, T* out) {
    unsigned int raw = 0;
    int result = readLittleEndian(file, width, &raw);
    if (out) {
        unsigned int bits = width * 8;
        if (signExtend && bits < 32 && (raw & (1u << (bits - 1)))) raw |= ~0u << bits;
        *out = static_cast<T>(raw);
    }
    return result;
}

// Guards every file's tag list against a copy while a fill changes it.
ZORV_OS_CRITICALSECTION gTagListLock = ZORV_OS_STATIC_CRITICALSECTION;

}  // namespace

TagListGuard::TagListGuard() { os::enterLock(&gTagListLock); }
TagListGuard::~TagListGuard() { os::leaveLock(&gTagListLock); }

int File::copyTags(Metadata* into) {
    if (!into) return ZORV_ERR_INVALID_PARAM;
    Metadata* own = nullptr;
    int result = getMetadata(&own);
    if (result != ZORV_OK) return result;
    if (!own || own == into) return ZORV_ERR_INVALID_PARAM;
    TagListGuard guard;
    for (LinkedListNode* node = own->next; node != own; node = node->next) {
        TagNode* tag = static_cast<TagNode*>(node);
        if (!tag->updated) continue;
        int added = into->addTag(tag->tagType, tag->name, tag->tagData, tag->dataLength, tag->dataType, true);
        if (added != ZORV_OK) return added;
        tag->updated = 0;
    }
    return ZORV_OK;
}

File::~File() {}

int File::getMetadata(Metadata**) { return ZORV_ERR_TAGNOTFOUND; }

int File::getSize(unsigned int* size) {
    if (!size) return ZORV_ERR_INVALID_PARAM;
    *size = length;
    return ZORV_OK;
}

int File::getByte(unsigned char* value) { return readValue(this, 1, false, value); }
int File::getByte(unsigned short* value) { return readValue(this, 1, false, value); }
int File::getByte(unsigned int* value) { return readValue(this, 1, false, value); }
int File::getByte(signed char* value) { return readValue(this, 1, true, value); }
int File::getByte(short* value) { return readValue(this, 1, true, value); }
int File::getByte(int* value) { return readValue(this, 1, true, value); }
int File::getWord(unsigned short* value) { return readValue(this, 2, false, value); }
int File::getWord(short* value) { return readValue(this, 2, true, value); }
int File::getWord(unsigned int* value) { return readValue(this, 2, false, value); }
int File::getWord(int* value) { return readValue(this, 2, true, value); }
int File::getDword(unsigned int* value) { return readValue(this, 4, false, value); }
int File::getDword(int* value) { return readValue(this, 4, false, value); }

int File::setStartOffset(unsigned int offset) {
    startOffset = offset;
    length = openLength;
    if (openLength + offset > reportedLength) length = reportedLength - offset;
    return ZORV_OK;
}

int File::getStartOffset(unsigned int* offset) {
    if (!offset) return ZORV_ERR_INVALID_PARAM;
    *offset = startOffset;
    return ZORV_OK;
}

int File::getName(char** out) {
    if (out) *out = name;
    return ZORV_OK;
}

int File::setName(char* newName) {
    if (!newName) return ZORV_ERR_INVALID_PARAM;
    if (newName == name) return ZORV_OK;
    unsigned int i = 0;
    for (; i < kNameCapacity - 1 && newName[i]; i++) name[i] = newName[i];
    name[i] = 0;
    return ZORV_OK;
}

}  // namespace ZORV

extern "C" {

int ZORV_File_SetDiskBusy(int busy) {
    // The flag is raised inside the lock and lowered before leaving it, so
    // that a reader holding the lock sees it set for the whole time.
    if (busy) {
        if (ZORV::File::gFileCrit) ZORV_OS_CriticalSection_Enter(ZORV::File::gFileCrit);
        ZORV::File::gFileBusy = 1;
    } else {
        ZORV::File::gFileBusy = 0;
        if (ZORV::File::gFileCrit) ZORV_OS_CriticalSection_Leave(ZORV::File::gFileCrit);
    }
    return ZORV_OK;
}

int ZORV_File_GetDiskBusy(int* busy) {
    if (!busy) return ZORV_ERR_INVALID_PARAM;
    *busy = ZORV::File::gFileBusy;
    return ZORV_OK;
}

}  // extern "C"
