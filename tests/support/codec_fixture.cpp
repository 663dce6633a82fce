/*
 * Turns raw sound bytes into an opened sound and reads it back in pieces. DeliveredFile owns the
 * chain from the bytes, by way of a temporary directory or a pipe, to the host file; CodecTest
 * lays a sound on top and closes it before replacing the file beneath. The program helpers run
 * outside tools and look them up in PATH. The sweep repeats a complete open, use and close against
 * a pool that refuses allocations.
 */
#include "codec_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "disk_file.h"
#include "stream_file.h"

extern char** environ;

namespace codectest {

const char* deliveryName(Delivery delivery) { return delivery == Delivery::Disk ? "Disk" : "Pipe"; }

const zorvhost::PluginLoader& plugin() {
    // Built on the first call and never deleted, so the plug-in stays loaded until the process
    // ends. A failed load is charged to the test that happened to call first; later calls return
    // the same loader without a second try.
    static zorvhost::PluginLoader* loader = [] {
        zorvhost::PluginLoader* l = new zorvhost::PluginLoader();
        int result = l->load();
        if (result != ZORV_OK) ADD_FAILURE() << "plug-in not loaded: " << l->error();
        return l;
    }();
    return *loader;
}

DeliveredFile::~DeliveredFile() { close(); }

int DeliveredFile::open(const Bytes& data, Delivery delivery) {
    close();
    if (delivery == Delivery::Disk) {
        dir_.reset(new zorvtest::aiff::TempDir());
        const std::string path = dir_->file("sound.aiff");
        if (!zorvtest::aiff::writeWholeFile(path, data)) return ZORV_ERR_FILE_BAD;
        return openPath(path);
    }
    feeder_.reset(new zorvtest::aiff::PipeFeeder(data));
    if (feeder_->readFd() < 0) return ZORV_ERR_MEMORY;
    file_.reset(new zorvhost::StreamFile(feeder_->readFd(), false));
    int result = file_->open("pipe", 0, false, nullptr);
    open_ = result == ZORV_OK;
    return result;
}

// Replaces file_ without closing it, so callers close first, as open() and CodecTest::openPath
// both do.
int DeliveredFile::openPath(const std::string& path) {
    file_.reset(new zorvhost::DiskFile());
    int result = file_->open(path.c_str(), 0, false, nullptr);
    // Lets close() skip the file's own close when the open failed.
    open_ = result == ZORV_OK;
    return result;
}

// The file goes first: closing the pipe's reading end is what lets a writer
// that still has data to give stop.
void DeliveredFile::close() {
    if (file_ && open_) file_->close();
    open_ = false;
    file_.reset();
    feeder_.reset();
    dir_.reset();
}

int CodecTest::openBytes(const Bytes& data, Delivery delivery) {
    // The sound still refers to the file that input_.open() is about to destroy, so it has to be
    // closed first.
    sound_.close();
    int result = input_.open(data, delivery);
    if (result != ZORV_OK) return result;
    return sound_.open(input_.file(), host_.record());
}

int CodecTest::openPath(const std::string& path) {
    sound_.close();
    input_.close();
    int result = input_.openPath(path);
    if (result != ZORV_OK) return result;
    return sound_.open(input_.file(), host_.record());
}

int CodecTest::readOnce(unsigned int bytes, Bytes* out) {
    // The extra byte keeps the buffer non-empty when a test asks for 0 bytes.
    std::vector<unsigned char> buffer(bytes + 1);
    // A read that never sets the count leaves 3735928559 here, which fails the check below; the
    // clamp after it then keeps the copy inside the buffer.
    unsigned int got = 0xDEADBEEF;
    int result = sound_.read(buffer.data(), bytes, &got);
    if (result != ZORV_OK && result != ZORV_ERR_FILE_EOF) return result;
    EXPECT_LE(got, bytes);
    if (got > bytes) got = bytes;
    out->insert(out->end(), buffer.begin(), buffer.begin() + got);
    return result;
}

Bytes CodecTest::readAll(unsigned int chunk, int* last, int maxCalls) {
    Bytes out;
    int result = ZORV_OK;
    for (int call = 0; call < maxCalls; call++) {
        const size_t before = out.size();
        result = readOnce(chunk, &out);
        // An empty read that still reports ZORV_OK also ends the loop. Bytes that arrive together
        // with ZORV_ERR_FILE_EOF have already been appended and are kept.
        if (result != ZORV_OK || out.size() == before) break;
    }
    if (last) *last = result;
    return out;
}

bool runProgram(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its
        // standard output stays open.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's writing end must go before the loop, or read() would never see the end. Reading
    // comes before waitpid() because a child with more output than the pipe holds could not exit
    // otherwise.
    if (output) {
        ::close(fds[1]);
        if (rc == 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
    }
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool programAvailable(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) the entries end at 8 and 13; start then becomes 14 and
    // the loop stops.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

void expectIndependentTools() {
    for (const char* tool : {"sox", "sndfile-convert"}) {
        ASSERT_TRUE(programAvailable(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
    }
}

zorvtest::SweepResult sweepOpenAllocations(const Bytes& data, const std::function<void(zorvhost::Sound&)>& played,
                                           bool* sawRefusal) {
    return zorvtest::sweepAllocationFailures([&](zorvtest::FailingPool& pool, int) {
        DeliveredFile input;
        int rc = input.open(data, Delivery::Disk);
        if (rc != ZORV_OK) return rc == ZORV_ERR_MEMORY;
        zorvhost::Sound sound(&plugin());
        rc = sound.open(input.file(), pool.host().record());
        // Set only when opening the sound runs out of memory, not when the file below it does, and
        // never cleared here.
        if (rc == ZORV_ERR_MEMORY && sawRefusal) *sawRefusal = true;
        if (rc == ZORV_OK) {
            played(sound);
            sound.close();
        }
        input.close();
        return rc == ZORV_OK || rc == ZORV_ERR_MEMORY;
    });
}

}  // namespace codectest
