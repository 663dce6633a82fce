// What loading the library costs the engine's process: the libraries it needs
// loaded beside it, and the C++ run-time it brings along. The library takes
// the little of the C++ run-time it uses into itself, so a host that loads it
// loads no C++ standard library for it (that was nearly all of its start-up).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "file_net/net_file.h"
#include "host_global.h"
#include "plugin_loader.h"

namespace {

std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) lines.push_back(line);
    pclose(pipe);
    return lines;
}

bool instrumentedBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

TEST(LoadDependencies, TheLibraryNeedsNoCxxRunTimeOrMathOrUnwindingLibrary) {
    if (instrumentedBuild()) GTEST_SKIP() << "the sanitizer's run-time brings the C++ run-time along";
    const std::string library = zorvhost::PluginLoader::defaultPath();
    std::vector<std::string> needed;
    for (const std::string& line : commandLines("readelf -d '" + library + "'")) {
        if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
    }
    ASSERT_FALSE(needed.empty()) << "readelf found no dynamic section in " << library;
    const char* const kNotNeeded[] = {"libstdc++", "libgcc_s", "libm.so"};
    for (const std::string& line : needed) {
        for (const char* name : kNotNeeded) EXPECT_EQ(std::string::npos, line.find(name)) << line;
    }
    // Nor does any symbol the library leaves to the loader come from it.
    for (const std::string& line : commandLines("nm -D --undefined-only '" + library + "'")) {
        EXPECT_EQ(std::string::npos, line.find("@CXXABI")) << line;
        EXPECT_EQ(std::string::npos, line.find("@GLIBCXX")) << line;
        EXPECT_EQ(std::string::npos, line.find("@GCC_")) << line;
    }
}

}  // namespace

// Deletes made through this program's operator delete (replaced_allocator.cpp).
extern std::atomic<int> gHostDeletes;

namespace {

// A library object the host made with its own new and deletes through its
// virtual destructor, which lies in the library: the memory goes back to
// the host's operator delete.
TEST(LoadDependencies, DeletingALibraryObjectUsesTheHostsOperatorDelete) {
    zorvhost::HostGlobal host;
    ZORV::File* file = new ZORV::NetFile();
    const int before = gHostDeletes.load();
    delete file;
    EXPECT_EQ(before + 1, gHostDeletes.load());
}

}  // namespace
