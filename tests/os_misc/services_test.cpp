// The system heap, stdio files by path, debug output and run-time loading of
// shared libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os_misc/os_misc.h"
#include "read_all.h"

namespace {

// A private directory with one file of `size` bytes, value i % 251 at offset i.
class TempFile {
public:
    // mkdtemp fills in the X's in place, so the template has to be a writable array. The output
    // stream closes when the constructor ends, so the bytes are on file before a test opens the
    // path.
    explicit TempFile(int size) {
        char dir[] = "/tmp/zorv-os-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        path_ = dir_ + "/data.bin";
        std::ofstream out(path_, std::ios::binary);
        // Values run 0 to 250 and start again, so offset 251 holds 0 and offset 256 holds 5.
        // Because the period is not a power of two, data shifted by 256 bytes does not match.
        for (int i = 0; i < size; i++) out.put(static_cast<char>(i % 251));
    }
    // The file goes first, since rmdir removes only an empty directory. A test that puts another
    // file there must delete it itself.
    ~TempFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* path() const { return path_.c_str(); }
    const char* dir() const { return dir_.c_str(); }

private:
    std::string dir_, path_;
};

// An array converts to plain char*, which a string literal does not in C++11.
char kRead[] = "rb";

TEST(OsHeap, AllocReallocFreeFollowTheCLibrary) {
    unsigned char* p = static_cast<unsigned char*>(ZORV_OS_Memory_Alloc(100));
    ASSERT_NE(nullptr, p);
    memset(p, 0x3C, 100);
    // From here only q may be used, as growing the block may have moved it and ended the life of
    // p.
    unsigned char* q = static_cast<unsigned char*>(ZORV_OS_Memory_Realloc(p, 100000));
    ASSERT_NE(nullptr, q);
    // Only the first 100 bytes were ever written; the rest of the larger block has no defined
    // content to compare.
    for (int i = 0; i < 100; i++) ASSERT_EQ(0x3C, q[i]);
    // A request that cannot be met gives null and keeps the old block.
    EXPECT_EQ(nullptr, ZORV_OS_Memory_Realloc(q, -1));
    // After the refused request q still belongs to the caller, so it can be read here and must
    // still be freed.
    EXPECT_EQ(0x3C, q[99]);
    ZORV_OS_Memory_Free(q);
    void* fresh = ZORV_OS_Memory_Realloc(nullptr, 16);
    EXPECT_NE(nullptr, fresh);
    ZORV_OS_Memory_Free(fresh);
    // Nothing is returned to check; the test passes this step by not crashing.
    ZORV_OS_Memory_Free(nullptr);
    EXPECT_EQ(nullptr, ZORV_OS_Memory_Alloc(-1));
}

TEST(OsFile, OpenReportsTheSizeAndLeavesTheStreamAtTheStart) {
    TempFile file(1000);
    void* handle = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(file.path(), kRead, 0, &size, &handle));
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(1000u, size);
    unsigned char first[3];
    unsigned int got = 0;
    // Taking the size must not move the read position. Had the stream been left at the end, this
    // read would deliver 0 bytes instead of the values 0, 1, 2.
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Read(handle, first, 3, &got));
    EXPECT_EQ(3u, got);
    EXPECT_EQ(0, first[0]);
    EXPECT_EQ(2, first[2]);
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
    // Without a size pointer the size is simply not taken.
    ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(file.path(), kRead, 0, nullptr, &handle));
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
}

TEST(OsFile, OpeningFailuresGive22OrThirtySixAndANullHandle) {
    TempFile file(10);
    std::string missing = std::string(file.dir()) + "/missing.bin";
    // The handle starts as a non-null dummy, so finding null afterwards proves that the failed
    // call wrote it.
    void* handle = reinterpret_cast<void*>(1);
    unsigned int size = 77;
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, ZORV_OS_File_Open(missing.c_str(), kRead, 0, &size, &handle));
    EXPECT_EQ(nullptr, handle);
    // A failed open leaves the caller's size as it was.
    EXPECT_EQ(77u, size);
    // The file exists this time, so the mode alone makes the open fail, with the same code as a
    // missing file.
    char badMode[] = "q";
    handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, ZORV_OS_File_Open(file.path(), badMode, 0, nullptr, &handle));
    EXPECT_EQ(nullptr, handle);
    handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Open(nullptr, kRead, 0, nullptr, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Open(file.path(), nullptr, 0, nullptr, &handle));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Open(file.path(), kRead, 0, nullptr, nullptr));
}

TEST(OsFile, ReadsReportTheEndOfTheFile) {
    TempFile file(1000);
    void* handle = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(file.path(), kRead, 0, nullptr, &handle));
    struct Step {
        unsigned int seekTo, request, got;
        int result;
    };
    // All steps share one handle, so the last one also shows that an end reached earlier does not
    // stick after a seek. A short read delivers its bytes together with the end code: from 990, a
    // request for 100 gives 10.
    const Step steps[] = {
        {0, 1000, 1000, ZORV_OK},         // exactly the whole file: the end is not yet seen
        {990, 100, 10, ZORV_ERR_FILE_EOF},  // 10 bytes before the end
        {1000, 100, 0, ZORV_ERR_FILE_EOF},  // at the end
        {500, 0, 0, ZORV_OK},             // nothing asked for
        {2000, 5, 0, ZORV_ERR_FILE_EOF},    // beyond the end
        {250, 10, 10, ZORV_OK},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.seekTo << "+" << s.request);
        ASSERT_EQ(ZORV_OK, ZORV_OS_File_Seek(handle, s.seekTo));
        // The extra byte keeps data() pointing at real storage in the step that requests 0 bytes.
        std::vector<unsigned char> buffer(s.request + 1);
        // No step expects 12345, so a count that the call failed to write would show up.
        unsigned int got = 12345;
        EXPECT_EQ(s.result, ZORV_OS_File_Read(handle, buffer.data(), s.request, &got));
        EXPECT_EQ(s.got, got);
        // For the step at 990 the expected bytes run from 237 (990 - 3 * 251) to 246.
        for (unsigned int i = 0; i < got; i++) ASSERT_EQ((s.seekTo + i) % 251, buffer[i]);
    }
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
}

TEST(OsFile, ReadErrorsGive19AndNullsGive36) {
    TempFile file(10);
    void* handle = nullptr;
    // A directory opens as a stream on Linux, and every read of it fails.
    ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(file.dir(), kRead, 0, nullptr, &handle));
    unsigned char buffer[8];
    unsigned int got = 99;
    // A failed read has a code different from the end of the file, and sets the count to 0.
    EXPECT_EQ(ZORV_ERR_FILE_BAD, ZORV_OS_File_Read(handle, buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
    // With a null handle the count is not written at all, unlike the failed read above.
    got = 99;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Read(nullptr, buffer, sizeof(buffer), &got));
    EXPECT_EQ(99u, got) << "untouched";
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Close(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_File_Seek(nullptr, 0));
}

TEST(OsFile, SeekThatTheCLibraryRefusesGives19) {
    // A pipe has no positions: the C library refuses every seek on it.
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    // Linux lets a process open its own descriptor through this path, which turns the pipe into
    // something that can be opened by name.
    std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    void* handle = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(path.c_str(), kRead, 0, nullptr, &handle));
    EXPECT_EQ(ZORV_ERR_FILE_BAD, ZORV_OS_File_Seek(handle, 5));
    EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
    // The handle had a descriptor of its own, so both ends of the pipe are still open here.
    close(ends[0]);
    close(ends[1]);
}

// Sizes and positions are unsigned 32-bit: a file up to 4 GiB - 1 opens with
// its whole size, and every position in it can be sought and read. The files
// are sparse, with a marker byte written at each place that is read.
TEST(OsFile, LargeFilesOpenSeekAndReadUpToFourGiB) {
    // The file size needs 64 bits because the last case exceeds 32. Cut to its low 32 bits,
    // 0x100000010 would be reported as 16; the expected answer is the largest value instead.
    struct LargeCase {
        unsigned long long fileSize;
        unsigned int reportedSize;
    };
    const LargeCase cases[] = {
        {0x80000001ull, 0x80000001u},
        {3ull << 30, 3u << 30},
        {0xFFFFFFFFull, 0xFFFFFFFFu},
        {0x100000010ull, 0xFFFFFFFFu},   // larger than any 32-bit size: the largest
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.fileSize);
        TempFile file(0);
        int fd = ::open(file.path(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Extending the file this way writes no data; the gaps read as zeros.
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(c.fileSize)));
        // The last position that fits a signed 32-bit number, the first that does not, and the
        // last one within the reported size. In the first case the latter two coincide, and the
        // same marker is written twice.
        const unsigned int places[] = {0x7FFFFFFFu, 0x80000000u, static_cast<unsigned int>(c.reportedSize - 1)};
        for (unsigned int place : places) {
            // Adding 1 keeps the marker between 1 and 251, so it differs from the zeros of a gap.
            // Place 0x7FFFFFFF gets 187 and 0x80000000 gets 188.
            unsigned char marker = static_cast<unsigned char>(place % 251 + 1);
            ASSERT_EQ(1, pwrite(fd, &marker, 1, static_cast<off_t>(place)));
        }
        ::close(fd);

        unsigned int size = 0;
        void* handle = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_File_Open(file.path(), kRead, 0, &size, &handle));
        EXPECT_EQ(c.reportedSize, size);
        for (unsigned int place : places) {
            SCOPED_TRACE(place);
            ASSERT_EQ(ZORV_OK, ZORV_OS_File_Seek(handle, place));
            unsigned char byte = 0;
            unsigned int got = 0;
            EXPECT_EQ(ZORV_OK, ZORV_OS_File_Read(handle, &byte, 1, &got));
            EXPECT_EQ(1u, got);
            EXPECT_EQ(place % 251 + 1, byte);
        }
        EXPECT_EQ(ZORV_OK, ZORV_OS_File_Close(handle));
    }
}

// Captures what is written to the standard error stream.
class StderrCapture {
public:
    // Text already buffered is flushed first so that it goes to the real stream. Descriptor 2 is
    // then pointed at a temporary file, with a duplicate kept for restoring it.
    StderrCapture() {
        fflush(stderr);
        char name[] = "/tmp/zorv-stderr-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    // Call this exactly once: nothing else restores descriptor 2, and the descriptors used here
    // are closed afterwards. The flush must come before the restore, or buffered text would miss
    // the file.
    std::string finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text = zorvtest::readFile(path_);
        close(fd_);
        unlink(path_.c_str());
        return text;
    }

private:
    int fd_, saved_;
    std::string path_;
};

TEST(OsDebug, TextIsWrittenLiterallyWithoutALineBreak) {
    StderrCapture capture;
    // Used as a format, this text would make printf look for arguments that were not passed; it
    // has to come out character for character.
    EXPECT_EQ(ZORV_OK, ZORV_OS_Debug_OutputStr("value %d%s%n"));
    EXPECT_EQ(ZORV_OK, ZORV_OS_Debug_OutputStr(" and more"));
    EXPECT_EQ(ZORV_OK, ZORV_OS_Debug_OutputStr(""));
    EXPECT_EQ(ZORV_OK, ZORV_OS_Debug_OutputStr(nullptr));
    // The two texts join directly, and the empty and null strings add nothing although both calls
    // succeed.
    EXPECT_EQ("value %d%s%n and more", capture.finish());
}

TEST(OsLibrary, LoadsLooksUpAndFreesALibraryWithoutMakingItGlobal) {
    ZORV_OS_LIBRARY* library = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Library_Load(ZORV_TEST_ANSWER_LIB, &library));
    ASSERT_NE(nullptr, library);
    void* address = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Library_GetProcAddress(library, "zorvtest_answer", &address));
    ASSERT_NE(nullptr, address);
    EXPECT_EQ(42, reinterpret_cast<int (*)()>(address)());
    // This check needs the library still loaded; after the free, a null result would prove
    // nothing.
    EXPECT_EQ(nullptr, dlsym(RTLD_DEFAULT, "zorvtest_answer")) << "symbols are not made global";
    address = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_GetProcAddress(library, "no_such_symbol", &address));
    EXPECT_EQ(nullptr, address);
    // The function address must not be called once the library is freed.
    EXPECT_EQ(ZORV_OK, ZORV_OS_Library_Free(library));
}

TEST(OsLibrary, FailuresGiveTheirCodesAndNullOutParameters) {
    ZORV_OS_LIBRARY* library = reinterpret_cast<ZORV_OS_LIBRARY*>(1);
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, ZORV_OS_Library_Load("/nonexistent/libnothing.so", &library));
    EXPECT_EQ(nullptr, library);
    library = reinterpret_cast<ZORV_OS_LIBRARY*>(1);
    // To dlopen a null name means the main program; here it is a parameter error.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_Load(nullptr, &library));
    EXPECT_EQ(nullptr, library);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_Load(ZORV_TEST_ANSWER_LIB, nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_Free(nullptr));
    void* address = reinterpret_cast<void*>(1);
    // The remaining checks need a real library, so that the null name or null result pointer is
    // the only thing wrong in each call.
    ASSERT_EQ(ZORV_OK, ZORV_OS_Library_Load(ZORV_TEST_ANSWER_LIB, &library));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_GetProcAddress(library, nullptr, &address));
    EXPECT_EQ(nullptr, address);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Library_GetProcAddress(library, "zorvtest_answer", nullptr));
    EXPECT_EQ(ZORV_OK, ZORV_OS_Library_Free(library));
}

}  // namespace
