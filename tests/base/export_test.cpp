// What the built library shows the engine: every name the engine may bind to
// resolves in the library loaded with dlopen, and nothing else leaks out of
// its dynamic symbol table.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "plugin_loader.h"
#include "text.h"

namespace {

// One table of every exported name. `landed` is false for a subsystem that
// is not part of the build yet: such names are reported as skipped, never
// silently dropped; set it to true once the subsystem lands.
struct Export {
    // In kNamespacedNames an entry ending in "(" matches whatever parameters follow, while one
    // without it must be the whole demangled name. In kPlainNames the string goes to dlsym as it
    // stands.
    const char* name;  // a plain C name, or the demangled prefix of a C++ name
    // False also turns the check round: a name so marked that is found in the library fails its
    // test, so the flag cannot be left behind.
    bool landed;
};

// Functions and variables stand side by side here because dlsym looks both up in the same way.
const Export kPlainNames[] = {
    // Plug-in entry
    {"ZORVGetCodecDescriptionEx", true},
    // Memory entry points
    {"ZORV_Memory_allocC", true}, {"ZORV_Memory_callocC", true}, {"ZORV_Memory_reallocC", true},
    {"ZORV_Memory_freeC", true},
    // Heap, files, debug output, libraries
    {"ZORV_OS_Memory_Alloc", true}, {"ZORV_OS_Memory_Realloc", true}, {"ZORV_OS_Memory_Free", true},
    {"ZORV_OS_File_Open", true}, {"ZORV_OS_File_Close", true}, {"ZORV_OS_File_Read", true},
    {"ZORV_OS_File_Seek", true}, {"ZORV_OS_Debug_OutputStr", true}, {"ZORV_OS_Library_Load", true},
    {"ZORV_OS_Library_GetProcAddress", true}, {"ZORV_OS_Library_Free", true},
    // Locks, semaphores, threads, time
    {"ZORV_OS_CriticalSection_Create", true}, {"ZORV_OS_CriticalSection_Free", true},
    {"ZORV_OS_CriticalSection_Enter", true}, {"ZORV_OS_CriticalSection_Leave", true},
    {"ZORV_OS_Semaphore_Create", true}, {"ZORV_OS_Semaphore_Free", true}, {"ZORV_OS_Semaphore_Wait", true},
    {"ZORV_OS_Semaphore_Signal", true}, {"ZORV_OS_Thread_Create", true}, {"ZORV_OS_Thread_Destroy", true},
    {"ZORV_OS_Thread_GetCurrentID", true}, {"ZORV_OS_Time_GetNs", true}, {"ZORV_OS_Time_Sleep", true},
    {"ZORV_Time_Get", true}, {"ZORV_Time_Sleep", true},
    // Strings
    {"ZORV_strlen", true}, {"ZORV_strcpy", true}, {"ZORV_strncpy", true}, {"ZORV_strcat", true},
    {"ZORV_strncat", true}, {"ZORV_tolower", true}, {"ZORV_strupr", true}, {"ZORV_strcmp", true},
    {"ZORV_strncmp", true}, {"ZORV_stricmp", true}, {"ZORV_strnicmp", true}, {"ZORV_strchr", true},
    {"ZORV_memcmp", true}, {"ZORV_strstr", true}, {"ZORV_memmove", true}, {"ZORV_strdup", true},
    {"ZORV_eatwhite", true}, {"ZORV_atoi", true},
    // Disk-busy flag
    {"ZORV_File_SetDiskBusy", true}, {"ZORV_File_GetDiskBusy", true},
    // Network settings and helpers: functions and globals
    {"ZORV_Net_ParseHTTPStatus", true}, {"ZORV_Net_EncodeBase64", true}, {"ZORV_Net_SetProxy", true},
    {"ZORV_Net_GetProxy", true}, {"ZORV_Net_SetTimeout", true}, {"ZORV_Net_GetTimeout", true},
    {"ZORV_Net_ProxyString", true}, {"ZORV_Net_ProxyHostname", true}, {"ZORV_Net_ProxyPort", true},
    {"ZORV_Net_ProxyAuth", true}, {"ZORV_Net_Timeout", true},
    // Sockets
    {"ZORV_OS_Net_Init", true}, {"ZORV_OS_Net_Shutdown", true}, {"ZORV_OS_Net_Connect", true},
    {"ZORV_OS_Net_Close", true}, {"ZORV_OS_Net_Write", true}, {"ZORV_OS_Net_Read", true},
    {"ZORV_OS_Net_ReadLine", true},
};

// Names that live in namespace ZORV: matched against the demangled dynamic
// symbols (a function's name up to its parameter list).
const Export kNamespacedNames[] = {
    // CD device layer: exported in the namespace, not as plain names
    {"ZORV::ZORV_OS_CDDA_Init(", true}, {"ZORV::ZORV_OS_CDDA_IsDeviceName(", true},
    {"ZORV::ZORV_OS_CDDA_GetNumDevices(", true}, {"ZORV::ZORV_OS_CDDA_GetDeviceName(", true},
    {"ZORV::ZORV_OS_CDDA_OpenDevice(", true}, {"ZORV::ZORV_OS_CDDA_CloseDevice(", true},
    {"ZORV::ZORV_OS_CDDA_Shutdown(", true}, {"ZORV::ZORV_OS_CDDA_ReadSectors(", true},
    {"ZORV::ZORV_OS_CDDA_ReadTocRaw(", true}, {"ZORV::ZORV_OS_CDDA_ReadToc(", true},
    {"ZORV::ZORV_OS_CDDA_SetSpeed(", true}, {"ZORV::ZORV_OS_CDDA_TestUnitReady(", true},
    // Globals the host reads or sets
    {"ZORV::gGlobal", true}, {"ZORV::aiffcodec", true}, {"ZORV::File::gBufferSize", true},
    {"ZORV::File::gFileBusy", true}, {"ZORV::File::gFileCrit", true}, {"ZORV::File::gUsesUserCallbacks", true},
    // Classes the host drives directly
    {"ZORV::MemPool::init(", true}, {"ZORV::MemPool::initCustom(", true}, {"ZORV::MemPool::alloc(", true},
    {"ZORV::MemPool::addCounter(", true}, {"ZORV::Memory_DefaultMalloc(", true},
    {"ZORV::LocalMemoryCounter::LocalMemoryCounter(", true}, {"ZORV::MemSingleton::alloc(", true},
    {"ZORV::Thread::initThread(", true}, {"ZORV::Thread::closeThread(", true},
    {"ZORV::TimeStamp::stampOut(", true}, {"ZORV::TimeStamp::getCPUUsage(", true},
    {"ZORV::File::shutDown(", true}, {"ZORV::CddaFile::init(", true}, {"ZORV::NetFile::parseUrl(", true},
    {"ZORV::Metadata::getTag(", true},
};

// Lists the linker names the library defines by running nm on its file: -D picks the dynamic table
// and --defined-only drops the names it merely imports. If the pipe cannot be opened the list is
// empty, and an empty list must not be taken for a library without leaks, so the callers have to
// notice it.
std::vector<std::string> dynamicSymbols() {
    std::vector<std::string> names;
    std::string command = std::string("nm -D --defined-only '") + zorvhost::PluginLoader::defaultPath() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        // "<address> <type> <name>"
        char* name = strrchr(line, ' ');
        // The name follows the last blank, whatever stands before it; a line without any blank
        // carries no symbol.
        if (!name) continue;
        std::string text(name + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) names.push_back(text);
    }
    pclose(pipe);
    return names;
}

// Gives back the name unchanged when it is not a mangled C++ name, so plain C names such as
// ZORV_strlen can be passed through as well.
std::string demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !text) return name;
    std::string result(text);
    // __cxa_demangle allocates its result with malloc, so it is copied into the string first and
    // then released with free.
    free(text);
    return result;
}

using zorvtest::startsWith;

// Names the engine may see: the library's own C names, everything mangled
// inside namespace ZORV (functions, data, virtual tables, type information,
// thunks, guards), the linker's section markers, and the sanitizer's
// companions of exported globals.
bool allowed(const std::string& name) {
    // Markers are compared whole, not as prefixes: "_end" must not let in a longer name that
    // merely begins with it.
    static const char* const kMarkers[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    for (const char* marker : kMarkers) {
        if (name == marker) return true;
    }
    // A companion is judged by the global it belongs to: "__odr_asan.ZORV_Net_Timeout" is cut to
    // "ZORV_Net_Timeout" and passes, while "__odr_asan.someGlobal" is cut to "someGlobal" and does
    // not.
    if (startsWith(name, "__odr_asan.")) return allowed(name.substr(strlen("__odr_asan.")));
    if (startsWith(name, "ZORV")) return true;
    // The mangling puts a name's length before it, so "N4ZORV" right after the prefix means that
    // ZORV is the outermost scope. "_ZN5other4ZORVE" has ZORV one level down and is refused. K
    // marks const member functions, TV virtual tables, TI type information, TS its name strings
    // and GV the guards of static locals.
    static const char* const kZorvMangled[] = {"_ZN4ZORV", "_ZNK4ZORV", "_ZTVN4ZORV", "_ZTIN4ZORV",
                                               "_ZTSN4ZORV", "_ZGVN4ZORV"};
    for (const char* prefix : kZorvMangled) {
        if (startsWith(name, prefix)) return true;
    }
    // Thunks: _ZThn<offset>_N4ZORV..., _ZTv<offsets>_N4ZORV...
    if (startsWith(name, "_ZTh") || startsWith(name, "_ZTv")) {
        size_t nested = name.find("_N4ZORV");
        return nested != std::string::npos && name.find('_', 4) == nested;
    }
    return false;
}

// Loads the library afresh for each test that uses it, since gtest builds a new fixture object per
// test. The handle belongs to the fixture and is closed in TearDown.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's function references at once, so one that cannot be
        // satisfied fails here with a message from dlerror. RTLD_LOCAL keeps its names out of the
        // global scope, so lookups have to go through the handle.
        handle = dlopen(zorvhost::PluginLoader::defaultPath(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, though it skips the test body;
        // the handle is then still null.
        if (handle) dlclose(handle);
    }
    void* handle = nullptr;
};

TEST_F(Exports, EveryPlainNameResolvesWithDlsym) {
    // Names not landed yet are collected and printed together after the loop, so that they stay
    // visible without failing the test.
    std::vector<std::string> pending;
    for (const Export& e : kPlainNames) {
        void* address = dlsym(handle, e.name);
        if (!e.landed) {
            if (address) {
                ADD_FAILURE() << e.name << " is exported now: mark it landed";
            } else {
                pending.push_back(e.name);
            }
            continue;
        }
        // EXPECT rather than ASSERT, so that one run reports all the missing names instead of
        // stopping at the first.
        EXPECT_NE(nullptr, address) << e.name << " is not exported under its plain name";
    }
    for (const std::string& name : pending) std::printf("not yet built: %s\n", name.c_str());
}

TEST_F(Exports, NamespacedNamesAreExportedAndTheCdFunctionsHaveNoPlainName) {
    // The table holds readable names and dlsym wants linker names, so the symbols are demangled
    // once up front and searched as text.
    std::vector<std::string> symbols = dynamicSymbols();
    ASSERT_FALSE(symbols.empty()) << "nm gave no symbols for " << zorvhost::PluginLoader::defaultPath();
    std::vector<std::string> demangled;
    for (const std::string& symbol : symbols) demangled.push_back(demangle(symbol));
    for (const Export& e : kNamespacedNames) {
        bool found = false;
        for (const std::string& name : demangled) {
            // "ZORV::MemPool::alloc(" accepts any parameter list after the bracket, but not a
            // longer method name. "ZORV::gGlobal" has no bracket, so the sizes must agree too, and
            // a longer name beginning with it does not count.
            if (startsWith(name, e.name) && (name.size() == strlen(e.name) || e.name[strlen(e.name) - 1] == '(')) {
                found = true;
                break;
            }
        }
        if (!e.landed) {
            EXPECT_FALSE(found) << e.name << " is exported now: mark it landed";
            if (!found) std::printf("not yet built: %s\n", e.name);
            continue;
        }
        EXPECT_TRUE(found) << e.name << " is not among the exported symbols";
        // The CD functions must be reachable through the namespace alone.
        // "ZORV::ZORV_OS_CDDA_Init(" loses its scope and its bracket, and dlsym must then find no
        // "ZORV_OS_CDDA_Init". Dropping the last character relies on these entries ending in "(",
        // which a new one has to keep to.
        if (startsWith(e.name, "ZORV::ZORV_OS_CDDA_")) {
            std::string plain(e.name + strlen("ZORV::"));
            plain.pop_back();  // the "("
            EXPECT_EQ(nullptr, dlsym(handle, plain.c_str())) << plain << " must live in namespace ZORV";
        }
    }
}

TEST_F(Exports, NothingOutsideTheLibrarysNamesLeaksOut) {
    std::vector<std::string> symbols = dynamicSymbols();
    // Without this an nm that printed nothing would pass the test, as no symbols means no leaks.
    ASSERT_FALSE(symbols.empty());
    // The set sorts the report, and each line carries the linker name with its readable form, so a
    // leak can be traced to its source.
    std::set<std::string> leaked;
    for (const std::string& symbol : symbols) {
        if (!allowed(symbol)) leaked.insert(symbol + "  (" + demangle(symbol) + ")");
    }
    std::string list;
    for (const std::string& name : leaked) list += "\n  " + name;
    EXPECT_TRUE(leaked.empty()) << "symbols outside the ZORV names:" << list;
}

// The checked-in list of every exported symbol: linker name and readable form.
struct ListedExport {
    // Compared with what nm prints; the readable form serves people and is checked only against
    // demangle.
    std::string symbol;
    std::string readable;
};

// Reads the list from the source tree, not from the build. A file that cannot be opened gives an
// empty list, which both tests using it refuse before they compare anything.
std::vector<ListedExport> checkedInExports() {
    std::vector<ListedExport> listed;
    std::string path = std::string(ZORV_TEST_SOURCE_DIR) + "/src/zorvaiff.exports";
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return listed;
    char line[4096];
    while (fgets(line, sizeof(line), file)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A comment is recognised only when its # is the first character of the line.
        if (text.empty() || text[0] == '#') continue;
        // The first blank ends the linker name; the rest, after any run of blanks, is the readable
        // form and may contain blanks itself, as parameter lists do. On a line without a blank
        // both positions are npos, so the whole line becomes the symbol and the readable form is
        // empty.
        size_t gap = text.find(' ');
        size_t readable = text.find_first_not_of(' ', gap);
        listed.push_back({text.substr(0, gap), readable == std::string::npos ? "" : text.substr(readable)});
    }
    fclose(file);
    return listed;
}

// What the linker or a sanitizer adds on its own, not part of the interface.
bool addedByTheToolchain(const std::string& name) {
    static const char* const kMarkers[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    for (const char* marker : kMarkers) {
        if (name == marker) return true;
    }
    // Leaving the sanitizer's names out lets an instrumented build be compared with the same list
    // as a plain one.
    return startsWith(name, "__odr_asan.") || startsWith(name, "__asan") || startsWith(name, "__ubsan") ||
           startsWith(name, "__sanitizer");
}

TEST_F(Exports, DynamicSymbolTableIsExactlyTheCheckedInList) {
    std::vector<ListedExport> listed = checkedInExports();
    ASSERT_FALSE(listed.empty()) << "src/zorvaiff.exports is missing or empty";
    // As sets, the two sides can be compared whatever order nm or the file gives them in.
    std::set<std::string> expected, actual;
    for (const ListedExport& entry : listed) expected.insert(entry.symbol);
    for (const std::string& symbol : dynamicSymbols()) {
        // Only the library's side is filtered, so a linker marker written into the list would be
        // reported as no longer exported.
        if (!addedByTheToolchain(symbol)) actual.insert(symbol);
    }
    std::string missing, extra;
    // Both directions count: a name gone from the library may be one a host binds to, and a new
    // one widens the interface without the list saying so.
    for (const std::string& name : expected) {
        if (!actual.count(name)) missing += "\n  " + name + "  " + demangle(name);
    }
    for (const std::string& name : actual) {
        if (!expected.count(name)) extra += "\n  " + name + "  " + demangle(name);
    }
    EXPECT_TRUE(missing.empty()) << "listed but no longer exported:" << missing;
    EXPECT_TRUE(extra.empty()) << "exported but not listed:" << extra
                               << "\n(a deliberate change: scripts/update-exports.sh)";
}

// Checks the list by itself, without loading the library, so it needs no fixture.
TEST(ExportList, EveryEntryIsALibraryNameWithItsTrueReadableForm) {
    std::vector<ListedExport> listed = checkedInExports();
    ASSERT_FALSE(listed.empty());
    std::set<std::string> seen;
    for (const ListedExport& entry : listed) {
        EXPECT_TRUE(allowed(entry.symbol)) << entry.symbol << " is outside the ZORV names";
        // For a plain C name the readable form must repeat the name, because demangle returns it
        // unchanged.
        EXPECT_EQ(demangle(entry.symbol), entry.readable) << "stale readable form for " << entry.symbol;
        // insert reports false for a name already present. The comparison with the library puts
        // the entries into a set, where a duplicate would vanish unnoticed.
        EXPECT_TRUE(seen.insert(entry.symbol).second) << entry.symbol << " is listed twice";
    }
}

// The leak test can be no stricter than its filter, so the filter is tried here on fixed names,
// independent of what the library happens to export.
TEST(ExportFilter, AcceptsOnlyTheLibrarysNames) {
    struct Case {
        const char* name;
        bool ok;
    };
    // The refused names include near misses: "zorv_helper" differs only in case, and
    // "_ZN5other4ZORVE" has ZORV inside another namespace.
    const Case cases[] = {
        {"ZORV_strlen", true},
        {"ZORVGetCodecDescriptionEx", true},
        {"_ZN4ZORV7MemPool5allocEiPKcij", true},
        {"_ZNK4ZORV4File7canReadEv", true},
        {"_ZTVN4ZORV6ThreadE", true},
        {"_ZTIN4ZORV4FileE", true},
        {"_ZTSN4ZORV4FileE", true},
        {"_ZThn20_N4ZORV4FileD1Ev", true},
        {"_init", true},
        {"__bss_start", true},
        {"__odr_asan.ZORV_Net_Timeout", true},
        {"__odr_asan.someGlobal", false},
        {"malloc", false},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", false},
        {"_ZN5other4ZORVE", false},
        {"_ZThn20_N5other4FileD1Ev", false},
        {"gMemoryCrit", false},
        {"zorv_helper", false},
    };
    // The name is added to the message because the two booleans alone would not tell which case
    // failed.
    for (const Case& c : cases) EXPECT_EQ(c.ok, allowed(c.name)) << c.name;
}

}  // namespace
