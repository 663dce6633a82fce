// Heap, stdio files, debug output and shared libraries.
#include "os_misc/os_misc.h"

#include "os_misc/os_lock.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <cstdio>
#include <cstdlib>

extern "C" {

// A negative size becomes a huge size_t, which malloc refuses, so the caller gets null.
void* ZORV_OS_Memory_Alloc(int size) { return ZORV::os::heapAlloc(size); }

// When this returns null for a nonzero size, the old block is still allocated, so keep the old
// pointer until the result is checked.
void* ZORV_OS_Memory_Realloc(void* block, int size) { return ZORV::os::heapRealloc(block, size); }

void ZORV_OS_Memory_Free(void* block) { ZORV::os::heapFree(block); }

static_assert(sizeof(off_t) == 8, "the library is built with large-file support (_FILE_OFFSET_BITS=64)");

int ZORV_OS_File_Open(const char* path, char* mode, int, unsigned int* size, void** handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    *handle = nullptr;
    if (!path || !mode) return ZORV_ERR_INVALID_PARAM;
    FILE* file = fopen(path, mode);
    *handle = file;
    if (!file) return ZORV_ERR_FILE_NOTFOUND;
    if (size) {
        // Offsets are 64-bit (the library is built with large-file support),
        // so every size a 32-bit unsigned length can hold comes out whole; a
        // larger file reports the largest.
        fseeko(file, 0, SEEK_END);
        off_t end = ftello(file);
        *size = end > static_cast<off_t>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<unsigned int>(end);
        // Measuring left the position at the end; without this step the first read would find no
        // data.
        fseeko(file, 0, SEEK_SET);
    }
    return ZORV_OK;
}

int ZORV_OS_File_Close(void* handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    fclose(static_cast<FILE*>(handle));
    return ZORV_OK;
}

int ZORV_OS_File_Read(void* handle, void* buffer, unsigned int size, unsigned int* bytesRead) {
    if (!handle || (!buffer && size != 0)) return ZORV_ERR_INVALID_PARAM;
    FILE* file = static_cast<FILE*>(handle);
    unsigned int got = static_cast<unsigned int>(fread(buffer, 1, size, file));
    if (bytesRead) *bytesRead = got;
    // The count is stored before this test because the last, partial block arrives together with
    // the end-of-file result: asking for 16 bytes of a 10-byte file gives 10 and
    // ZORV_ERR_FILE_EOF. Asking for exactly 10 gives ZORV_OK, and only the next read reports the
    // end.
    if (feof(file)) return ZORV_ERR_FILE_EOF;
    if (ferror(file)) return ZORV_ERR_FILE_BAD;
    return ZORV_OK;
}

// A successful seek also clears the stream's end-of-file mark, so reads can go on after
// ZORV_ERR_FILE_EOF.
int ZORV_OS_File_Seek(void* handle, unsigned int position) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    // Through a 64-bit offset: positions from 2 GiB up are not negative.
    if (fseeko(static_cast<FILE*>(handle), static_cast<off_t>(position), SEEK_SET) < 0) return ZORV_ERR_FILE_BAD;
    return ZORV_OK;
}

int ZORV_OS_Debug_OutputStr(const char* text) {
    // The fixed format prints percent signs in the text literally.
    if (text) fprintf(stderr, "%s", text);
    return ZORV_OK;
}

int ZORV_OS_Library_Load(const char* path, ZORV_OS_LIBRARY** library) {
    if (!library) return ZORV_ERR_INVALID_PARAM;
    *library = nullptr;
    if (!path) return ZORV_ERR_INVALID_PARAM;
    *library = static_cast<ZORV_OS_LIBRARY*>(dlopen(path, RTLD_LAZY));
    // With RTLD_LAZY, functions are bound at their first call; a missing dependency still fails
    // here, with the same result as a missing file.
    return *library ? ZORV_OK : ZORV_ERR_FILE_NOTFOUND;
}

int ZORV_OS_Library_GetProcAddress(ZORV_OS_LIBRARY* library, const char* name, void** address) {
    if (!address) return ZORV_ERR_INVALID_PARAM;
    *address = nullptr;
    // A null library passes: dlsym takes it as RTLD_DEFAULT and searches the process's global
    // symbols.
    if (!name) return ZORV_ERR_INVALID_PARAM;
    *address = dlsym(library, name);
    return *address ? ZORV_OK : ZORV_ERR_INVALID_PARAM;
}

int ZORV_OS_Library_Free(ZORV_OS_LIBRARY* library) {
    if (!library) return ZORV_ERR_INVALID_PARAM;
    // This drops one reference; once the last is gone, addresses obtained from the library may no
    // longer be used.
    dlclose(library);
    return ZORV_OK;
}

}  // extern "C"
