// The plug-in loaded with dlopen exactly as the engine loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host_global.h"
#include "plugin_loader.h"

namespace {

// Pins the record field by field and then checks the stretches between the fields as raw bytes, so
// a value written to the wrong place is caught even where no named field is tested.
TEST(PluginEntry, DescriptionHasTheFixedValues) {
    zorvhost::PluginLoader loader;
    // A fatal check, because the pointer obtained next is dereferenced throughout the test.
    ASSERT_EQ(ZORV_OK, loader.load()) << loader.error();
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("ZORV AIFF Codec", d->name);
    EXPECT_EQ(65792u, d->version);
    EXPECT_EQ(2u, d->timeUnits);
    EXPECT_EQ(2, d->kind);
    EXPECT_EQ(232u, d->objectSize);
    EXPECT_NE(nullptr, d->open);
    EXPECT_NE(nullptr, d->close);
    EXPECT_NE(nullptr, d->read);
    EXPECT_NE(nullptr, d->setPosition);
    // This entry is left null while the four callbacks above are set, so a host has to test it
    // before calling.
    EXPECT_EQ(nullptr, d->getLength);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(d);
    for (int i = 0; i < 20; i++) EXPECT_EQ(0, bytes[i]) << "node header byte " << i;
    for (int i = 56; i < 68; i++) EXPECT_EQ(0, bytes[i]) << "byte " << i;
    // The last range ends at byte 87, the end of the 88 bytes that the tests below copy and
    // compare.
    for (int i = 76; i < 88; i++) EXPECT_EQ(0, bytes[i]) << "byte " << i;
}

TEST(PluginEntry, CallingTwiceGivesTheSameObjectAndContents) {
    zorvhost::PluginLoader first;
    ASSERT_EQ(ZORV_OK, first.load());
    unsigned char copy[88];
    // The contents are copied before the second load. Both loaders give the same address, so
    // comparing through the two pointers afterwards would compare the object with itself.
    memcpy(copy, first.description(), sizeof(copy));
    zorvhost::PluginLoader second;
    ASSERT_EQ(ZORV_OK, second.load());
    EXPECT_EQ(first.description(), second.description());
    EXPECT_EQ(0, memcmp(copy, second.description(), sizeof(copy)));
}

typedef ZORV::ZORV_CODEC_DESCRIPTION_EX* (*EntryPoint)();

// Finds the entry point from an address inside the library: dladdr names the file that holds the
// description, and RTLD_NOLOAD yields a handle only if that file is already loaded. A second copy
// is never brought in, and null is returned if any lookup fails.
EntryPoint entryPointOf(const ZORV::ZORV_CODEC_DESCRIPTION_EX* description) {
    Dl_info info;
    if (!dladdr(description, &info)) return nullptr;
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    EntryPoint entry = reinterpret_cast<EntryPoint>(dlsym(handle, "ZORVGetCodecDescriptionEx"));
    // This gives back just the reference taken above. The returned function stays valid as long as
    // the caller's loader keeps the library loaded.
    dlclose(handle);
    return entry;
}

// A host thread may read the description while the entry point runs again:
// it must never see a word other than its final value.
TEST(PluginEntry, RepeatedCallsNeverShowAReaderATransientValue) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(ZORV_OK, loader.load());
    EntryPoint entry = entryPointOf(loader.description());
    ASSERT_NE(nullptr, entry);
    // 22 words of 4 bytes cover the 88 bytes of the record.
    uint32_t expected[22];
    memcpy(expected, loader.description(), sizeof(expected));
    const uint32_t* words = reinterpret_cast<const uint32_t*>(loader.description());
    std::atomic<bool> stop(false);
    std::atomic<int> wrongWords(0);
    std::thread reader([&] {
        while (!stop.load()) {
            for (int i = 0; i < 22; i++) {
                // The atomic load makes the reader fetch the word from memory on each pass.
                // Differences are counted here and checked in the main thread after the join.
                if (__atomic_load_n(&words[i], __ATOMIC_RELAXED) != expected[i]) wrongWords++;
            }
        }
    });
    for (int call = 0; call < 20000; call++) entry();
    stop = true;
    reader.join();
    EXPECT_EQ(0, wrongWords.load());
}

// The same, shown without relying on timing: with the description's pages
// made read-only, calling the entry point again stores nothing.
TEST(PluginEntryDeathTest, RepeatedCallStoresNothingThatIsAlreadyFinal) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(ZORV_OK, loader.load());
    EntryPoint entry = entryPointOf(loader.description());
    ASSERT_NE(nullptr, entry);
    // The block runs in a child process, so the protection does not affect the other tests. The
    // start is rounded down because mprotect needs a page boundary; the end may fall inside a
    // page, which is then covered whole. Exit code 2 means the protection failed and 1 that
    // another address came back, while a store would end the child with a signal instead of code
    // 0.
    EXPECT_EXIT(
        {
            const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            const uintptr_t start = reinterpret_cast<uintptr_t>(loader.description()) & ~(page - 1);
            const uintptr_t end = reinterpret_cast<uintptr_t>(loader.description()) + 88;
            if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ) != 0) _exit(2);
            _exit(entry() == loader.description() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each callback is called through the description with a null first argument and has to answer
// with a result code instead of dereferencing it. The read call gets a usable buffer and count, so
// the null state is the one thing wrong with it.
TEST(PluginEntry, NullStateIsRefused) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(ZORV_OK, loader.load());
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    unsigned int got = 0;
    char buffer[4];
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->open(nullptr, 0, nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->read(nullptr, buffer, 4, &got));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->setPosition(nullptr, 0, 0, 2));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->close(nullptr));
}

TEST(PluginEntry, MissingLibraryGivesFileNotFound) {
    zorvhost::PluginLoader loader;
    // The explicit path takes the place of the default one that load() uses elsewhere in these
    // tests.
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, loader.load("/nonexistent/libnothing.so"));
}

}  // namespace
