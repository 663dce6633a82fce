// The simulated CD drive (see cd_sim.h). It takes over the directory listing
// of /dev and the descriptors of the drives it simulates; every other call
// goes on to the next definition, the C library's. Built twice: preloaded
// ahead of the C library (ZORV_CDSIM_PRELOAD) it answers under the C
// library's own names, for the zorv tool run as a separate program; linked
// into a test program it answers under names of its own, which
// zorv_cdsim_install puts into the OS layer's table.
#include "cd_sim.h"

#if !defined(ZORV_CDSIM_PRELOAD)
#include "os_misc/os_calls.h"
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Keeps these functions visible to the dynamic linker even in a build that hides symbols by
// default; a preloaded name can take over a call only if it is exported.
#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

const int kSectorBytes = 2352;
// A frame is one 16-bit sample for each of two channels, so a sector holds 588 of them.
const int kFramesPerSector = kSectorBytes / 4;
const int kMaxFramesPerRequest = 75;   // the kernel's limit for one CDROMREADAUDIO

// ---- the next definitions of the calls taken over ----

template <typename F>
F nextSymbol(const char* name) {
    // RTLD_NEXT starts the search behind this object. A plain lookup could find the simulator's
    // own function in the preloaded build, which would then call itself.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definitions are looked up once, when the simulator loads and no
// thread but the first runs yet: a lookup made by whichever thread calls
// first would be a write that other threads' calls race with.
struct NextCalls {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
    DIR* (*opendir)(const char*);
    dirent* (*readdir)(DIR*);
    dirent64* (*readdir64)(DIR*);
    int (*closedir)(DIR*);
    ssize_t (*readlink)(const char*, char*, size_t);
};
// Static storage starts out as zeros before any constructor runs, which is what next() relies on
// to see that the table is still empty.
NextCalls gNextCalls;

void resolveNextCalls() {
    gNextCalls.open = nextSymbol<int (*)(const char*, int, ...)>("open");
    gNextCalls.open64 = nextSymbol<int (*)(const char*, int, ...)>("open64");
    gNextCalls.ioctl = nextSymbol<int (*)(int, unsigned long, ...)>("ioctl");
    gNextCalls.opendir = nextSymbol<DIR* (*)(const char*)>("opendir");
    gNextCalls.readdir = nextSymbol<dirent* (*)(DIR*)>("readdir");
    gNextCalls.readdir64 = nextSymbol<dirent64* (*)(DIR*)>("readdir64");
    gNextCalls.closedir = nextSymbol<int (*)(DIR*)>("closedir");
    gNextCalls.readlink = nextSymbol<ssize_t (*)(const char*, char*, size_t)>("readlink");
    // close is filled last because next() takes it as the sign that the whole table is ready.
    gNextCalls.close = nextSymbol<int (*)(int)>("close");
}

struct State;
State& state();

// The simulator's state is made at load too, for the same reason.
__attribute__((constructor(101))) void resolveNextCallsAtLoad() {
    // Priority 101 places this ahead of constructors without a priority, such as loadConfigFile,
    // which needs both the table and the state.
    resolveNextCalls();
    state();
}

// Calls that come before the simulator's own start-up (from other libraries'
// start-up, still on the only thread) resolve there.
const NextCalls& next() {
    if (!gNextCalls.close) resolveNextCalls();
    return gNextCalls;
}

int realOpen(const char* path, int flags, mode_t mode) { return next().open(path, flags, mode); }

// resetState closes descriptors through this while it holds the lock; the simulator's own close
// would try to take that lock again.
int realClose(int fd) { return next().close(fd); }

// ---- configuration ----

struct Range {
    // Sectors, with `to` excluded: 10 to 12 covers sectors 10 and 11.
    int64_t from, to;
};

// One simulated drive: the first part is set by parseConfig, the part under the logs changes as
// requests arrive. The jitter state is the exception, being configured and then advanced by
// requests.
struct Drive {
    std::string path;
    std::vector<unsigned int> trackLba;   // tracks first, first + 1, ...
    int first = 1;
    // Negative values mean the header reports the numbers that follow from the track list; set
    // values let the header disagree with it.
    int headerFirst = -1, headerLast = -1;
    unsigned int leadout = 0;
    // Replaces the address of a track in MSF answers only; the LBA answer still comes from
    // trackLba or the lead-out.
    std::map<int, cdrom_msf0> msf;
    bool noise = false;
    uint32_t seed = 1;
    std::vector<Range> silence;
    int status = CDS_DISC_OK;
    bool statusFails = false;
    // Request numbers start at 1 and include failed reads. A positive shift returns data from that
    // many bytes earlier on the disc.
    std::map<int, int> shiftAt;           // request number -> bytes late
    // Counts delivered requests only, starting again at 1 with each new run.
    std::map<int, int> shiftInRun;        // request number within a run -> bytes late
    int jitterEvery = 0, jitterRange = 0;
    uint32_t jitterState = 1;
    // The first failing request and how many fail: 3 and 2 make requests 3 and 4 fail, while 0
    // times disables it.
    int failFrom = 0, failTimes = 0;
    int64_t shortBytes = -1;              // bytes each read request delivers; -1 all
    int readDelayUs = 0;                  // a real drive's time per read request
    std::vector<Range> unreadable;
    bool failAlways = false, failTocHeader = false, failSpeed = false, failOpen = false;
    std::vector<std::pair<int, int>> failTocEntries;   // track, format

    // Logs.
    int requests = 0;
    // The run the delivered requests make: the sectors of the last one, and
    // how many requests the run has had.
    int64_t runLastLba = -1, runLastFrames = 0;
    int runRequests = 0;
    std::vector<ZorvCdSimRead> reads;
    std::vector<ZorvCdSimSpeed> speeds;
    int openNow = 0, opensTotal = 0;
    int lastOpenFlags = -1;
    long lastStatusArg = -1;
};

// An open listing of the simulated /dev, whose address is handed out as the DIR pointer. The
// entries live inside it because readdir returns a pointer that must outlast the call; the next
// readdir overwrites the entry.
struct FakeDir {
    std::vector<std::string> names;
    size_t next = 0;
    dirent entry;
    dirent64 entry64;
};

struct State {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Until a dev or dev-unlistable statement sets this, listing /dev goes to the real directory.
    bool devConfigured = false;
    bool devUnlistable = false;
    std::vector<std::string> devEntries;
    std::map<std::string, std::string> links;   // /dev/NAME -> the link's target text
    std::vector<std::unique_ptr<Drive>> drives;
    // Plain pointers into drives, so both have to be cleared together.
    std::map<int, Drive*> descriptors;
    // Owned here until closedir. A reset leaves them in place, so a listing begun before a new
    // configuration can still be read and closed.
    std::vector<FakeDir*> dirs;
};

State& state() {
    static State* s = new State;   // never destroyed: calls may come during exit
    return *s;
}

// Holds the one lock over the whole state for the length of a scope. The mutex is not recursive,
// so code under a Guard must not create another or enter one of the simulated calls.
struct Guard {
    Guard() { pthread_mutex_lock(&state().lock); }
    ~Guard() { pthread_mutex_unlock(&state().lock); }
};

Drive* findDrive(const std::string& path) {
    for (auto& d : state().drives)
        if (d->path == path) return d.get();
    return nullptr;
}

// Kept out of line: the callers' path parameters are declared non-null, but
// nothing stops a caller from passing null.
// A link's path reaches the drive its target names, as the kernel follows
// it (a target without a slash lies in /dev; links of links are followed).
__attribute__((noinline)) Drive* simulatedDrive(const char* path) {
    if (!path) return nullptr;
    std::string at = path;
    // The limit ends links that point at each other. With "link cdrom sr0", /dev/cdrom becomes
    // /dev/sr0 after one hop; a target containing a slash is used as written.
    for (int hops = 0; hops < 8; hops++) {
        auto link = state().links.find(at);
        if (link == state().links.end()) break;
        at = link->second.find('/') == std::string::npos ? "/dev/" + link->second : link->second;
    }
    return findDrive(at);
}

Drive* driveOf(int fd) {
    auto it = state().descriptors.find(fd);
    return it == state().descriptors.end() ? nullptr : it->second;
}

__attribute__((noinline)) bool inDev(const char* path) { return path && strncmp(path, "/dev/", 5) == 0; }

// Kept out of line like simulatedDrive.
__attribute__((noinline)) std::map<std::string, std::string>::iterator linkOf(const char* path) {
    // A null path gives the same end() as an unknown one, so callers need a single comparison.
    return path ? state().links.find(path) : state().links.end();
}

uint64_t nowUs() {
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so differences between logged
    // times stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec / 1000);
}

// Each step can be undone, so different inputs give different outputs; for one seed no two 32-bit
// frame numbers share a mixed value. Input 0 gives 0.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

uint32_t nextRandom(uint32_t* s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

// ---- the disc image ----

bool inSilence(const Drive& d, int64_t sector) {
    for (const Range& r : d.silence)
        if (sector >= r.from && sector < r.to) return true;
    return false;
}

// The content of the disc as a function of position: one little-endian stereo frame as a 32-bit
// value. Positions before sector 0, from the lead-out on and in silent ranges are 0. The same
// drive settings give the same value again, so nothing has to be stored.
uint32_t frameValue(const Drive& d, int64_t frame) {
    if (frame < 0 || frame >= static_cast<int64_t>(d.leadout) * kFramesPerSector) return 0;
    if (inSilence(d, frame / kFramesPerSector)) return 0;
    // The added 1 keeps frame 0 apart from silence; the first frame of sector 1 is 589.
    if (!d.noise) return static_cast<uint32_t>(frame + 1);
    uint32_t v = mix(static_cast<uint32_t>(frame) ^ mix(d.seed));
    // A noise value of 0 would look like silence, so it is replaced.
    return v ? v : 1;
}

// Fills `out` from any byte position, negative ones included. Whole frames take the quick path; a
// shift that is not a multiple of 4 goes byte by byte, with the same result for the same position.
void discBytes(const Drive& d, int64_t offset, unsigned char* out, int64_t bytes) {
    if (offset % 4 == 0 && bytes % 4 == 0) {
        int64_t frame = offset / 4;
        for (int64_t i = 0; i < bytes / 4; i++) {
            uint32_t v = frameValue(d, frame + i);
            // The bytes are taken out by shifts, low byte first, so the image does not depend on
            // the host's byte order.
            unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            memcpy(out + 4 * i, le, 4);
        }
        return;
    }
    for (int64_t i = 0; i < bytes; i++) {
        int64_t p = offset + i;
        // Division in C++ rounds toward zero, but the frame must be rounded down: byte -1 gives
        // (-1 - 3) / 4 = -1 and is byte 3 of that frame.
        int64_t frame = p >= 0 ? p / 4 : (p - 3) / 4;
        int byteInFrame = static_cast<int>(p - frame * 4);
        out[i] = static_cast<unsigned char>(frameValue(d, frame) >> (8 * byteInFrame));
    }
}

cdrom_msf0 msfOf(const Drive& d, int track, unsigned int lba) {
    auto it = d.msf.find(track);
    if (it != d.msf.end()) return it->second;
    // MSF addresses run two seconds, 150 sectors, ahead of LBA. Sector 10000 becomes 10150, which
    // is minute 2, second 15, frame 25.
    unsigned int a = lba + 150;
    cdrom_msf0 m;
    m.minute = static_cast<unsigned char>(a / (60 * 75));
    m.second = static_cast<unsigned char>((a / 75) % 60);
    m.frame = static_cast<unsigned char>(a % 75);
    return m;
}

// ---- the configuration text ----

bool parseConfig(const std::string& text, std::string* error) {
    // Statements take effect in the state as they are read, so an error leaves the earlier lines
    // applied; configureLocked clears them. The caller holds the lock.
    State& s = state();
    Drive* current = nullptr;
    std::istringstream lines(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(lines, line)) {
        lineNo++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        // Skips blank lines and those that held nothing but a comment; they still count in the
        // line number.
        if (!(words >> word)) continue;
        auto fail = [&](const char* what) {
            *error = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        auto needDrive = [&]() { return current != nullptr; };
        if (word == "dev") {
            // A dev line without names is valid and gives an empty listing. Several dev lines add
            // up.
            s.devConfigured = true;
            std::string name;
            while (words >> name) s.devEntries.push_back(name);
        } else if (word == "link") {
            std::string name, target;
            if (!(words >> name >> target)) return fail("link needs a name and a target");
            // The target is not checked here, and a later line for the same name replaces it.
            s.links["/dev/" + name] = target;
        } else if (word == "dev-unlistable") {
            s.devConfigured = true;
            s.devUnlistable = true;
        } else if (word == "drive") {
            std::string name;
            if (!(words >> name)) return fail("drive needs a name");
            s.drives.push_back(std::unique_ptr<Drive>(new Drive));
            // Stays valid while more drives are added, since the vector moves the owning pointers
            // and not the drives themselves.
            current = s.drives.back().get();
            current->path = "/dev/" + name;
        } else if (!needDrive()) {
            // From here on a statement belongs to the latest drive. An unknown word before the
            // first drive is also reported this way.
            return fail("statement before any drive");
        } else if (word == "tracks") {
            unsigned int lba;
            while (words >> lba) current->trackLba.push_back(lba);
        } else if (word == "first") {
            if (!(words >> current->first)) return fail("first needs a number");
        } else if (word == "header") {
            if (!(words >> current->headerFirst >> current->headerLast)) return fail("header needs two numbers");
        } else if (word == "leadout") {
            if (!(words >> current->leadout)) return fail("leadout needs a sector");
        } else if (word == "msf") {
            int track, m, sec, f;
            if (!(words >> track >> m >> sec >> f)) return fail("msf needs track m s f");
            cdrom_msf0 v;
            // Values are stored without a range check, so addresses that no disc would have can be
            // set up too.
            v.minute = static_cast<unsigned char>(m);
            v.second = static_cast<unsigned char>(sec);
            v.frame = static_cast<unsigned char>(f);
            current->msf[track] = v;
        } else if (word == "content") {
            std::string kind;
            words >> kind;
            if (kind != "ramp" && kind != "noise") return fail("content is ramp or noise");
            current->noise = kind == "noise";
            // The seed is optional: at the end of the line the extraction gives up before touching
            // the variable, and the present seed stays.
            words >> current->seed;
        } else if (word == "silence") {
            Range r;
            if (!(words >> r.from >> r.to)) return fail("silence needs two sectors");
            current->silence.push_back(r);
        } else if (word == "status") {
            std::string v;
            words >> v;
            // "fail" affects only the status query. The stored status keeps its value, so by
            // default the table of contents and the audio can still be read.
            if (v == "ok") current->status = CDS_DISC_OK;
            else if (v == "nodisc") current->status = CDS_NO_DISC;
            else if (v == "open") current->status = CDS_TRAY_OPEN;
            else if (v == "fail") current->statusFails = true;
            else return fail("status is ok, nodisc, open or fail");
        } else if (word == "shift") {
            int request, bytes;
            if (!(words >> request >> bytes)) return fail("shift needs request and bytes");
            current->shiftAt[request] = bytes;
        } else if (word == "shift-run") {
            int request = 0, bytes = 0;
            if (!(words >> request >> bytes)) return fail("shift-run needs request and bytes");
            current->shiftInRun[request] = bytes;
        } else if (word == "jitter") {
            if (!(words >> current->jitterEvery >> current->jitterRange >> current->jitterState))
                return fail("jitter needs every, range and seed");
            // The random step would stay at 0 forever and the jitter would not vary.
            if (current->jitterState == 0) current->jitterState = 1;
        } else if (word == "fail") {
            if (!(words >> current->failFrom >> current->failTimes)) return fail("fail needs from and times");
        } else if (word == "short") {
            // 0 is allowed and delivers no bytes at all; negative numbers are refused because -1
            // stands for no limit.
            if (!(words >> current->shortBytes) || current->shortBytes < 0) return fail("short needs a byte count");
        } else if (word == "read-delay") {
            int ms;
            if (!(words >> ms) || ms < 0) return fail("read-delay needs milliseconds");
            current->readDelayUs = ms * 1000;
        } else if (word == "unreadable") {
            Range r;
            if (!(words >> r.from >> r.to)) return fail("unreadable needs two sectors");
            current->unreadable.push_back(r);
        } else if (word == "fail-always") {
            current->failAlways = true;
        } else if (word == "fail-toc-header") {
            current->failTocHeader = true;
        } else if (word == "fail-toc-entry") {
            int track, format;
            if (!(words >> track >> format)) return fail("fail-toc-entry needs track and format");
            current->failTocEntries.push_back({track, format});
        } else if (word == "fail-speed") {
            current->failSpeed = true;
        } else if (word == "fail-open") {
            current->failOpen = true;
        } else {
            return fail("unknown statement");
        }
    }
    for (auto& d : s.drives) {
        // Without a lead-out the last track is one sector long: tracks at 0 and 1000 end the disc
        // at 1001. A drive with no tracks keeps 0, and its reads then count as beyond the disc.
        if (d->leadout == 0 && !d->trackLba.empty()) d->leadout = d->trackLba.back() + 1;
    }
    return true;
}

void resetState() {
    State& s = state();
    // Closes the real descriptors behind the simulated ones before the drives they point to go
    // away. Programs still holding those numbers have lost them, and the logs vanish with the
    // drives.
    for (auto& fd : s.descriptors) realClose(fd.first);
    s.descriptors.clear();
    s.drives.clear();
    s.devEntries.clear();
    s.links.clear();
    s.devConfigured = false;
    s.devUnlistable = false;
}

// Replaces the whole configuration; the caller must hold the lock. Null text counts as empty, and
// a parse error ends in the empty state rather than a half-applied one.
int configureLocked(const char* text, std::string* error) {
    resetState();
    if (!parseConfig(text ? text : "", error)) {
        resetState();
        return -1;
    }
    return 0;
}

__attribute__((constructor)) void loadConfigFile() {
    const char* path = getenv("ZORV_CDSIM_CONFIG");
    // An unset or empty variable leaves the simulator without drives, so calls pass through to the
    // system. A file that cannot be read or parsed is reported on stderr and the program goes on
    // the same way.
    if (!path || !*path) return;
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "cd_sim: cannot read %s\n", path);
        return;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
    fclose(f);
    Guard g;
    std::string error;
    if (configureLocked(text.c_str(), &error) != 0) fprintf(stderr, "cd_sim: %s: %s\n", path, error.c_str());
}

// ---- the requests ----

// A request continues the run of its predecessor when it starts after the
// predecessor's first sector and no later than just after its last; any other
// (the first, a jump back or ahead, the same sector again) starts a new run.
int requestInRun(Drive* d, int64_t lba, int64_t frames) {
    // After a request for 10 sectors at 100, a start from 101 to 110 continues the run, while 100
    // or 111 begins a new one.
    bool continues = d->runLastLba >= 0 && lba > d->runLastLba && lba <= d->runLastLba + d->runLastFrames;
    d->runRequests = continues ? d->runRequests + 1 : 1;
    d->runLastLba = lba;
    d->runLastFrames = frames;
    return d->runRequests;
}

// An exact request number takes precedence over a position in the run, and both over jitter. The
// random state advances only when jitter is applied, so a fixed shift does not use up a random
// value.
int shiftFor(Drive* d, int request, int inRun) {
    auto it = d->shiftAt.find(request);
    if (it != d->shiftAt.end()) return it->second;
    it = d->shiftInRun.find(inRun);
    if (it != d->shiftInRun.end()) return it->second;
    if (d->jitterEvery > 0 && request % d->jitterEvery == 0 && d->jitterRange >= 4) {
        // Works in whole frames: a range of 10 gives 2 steps, pick runs from 0 to 4 and the shift
        // is -8, -4, 0, 4 or 8 bytes.
        int steps = d->jitterRange / 4;
        int pick = static_cast<int>(nextRandom(&d->jitterState) % static_cast<uint32_t>(2 * steps + 1));
        return (pick - steps) * 4;
    }
    return 0;
}

// Returns 0 or a negative errno value, which the ioctl entry translates. Malformed requests are
// turned away first, so they neither take a number nor appear in the log.
int readAudio(Drive* d, cdrom_read_audio* ra) {
    if (!ra) return -EFAULT;
    if (ra->addr_format != CDROM_LBA) return -EINVAL;
    if (ra->addr.lba < 0 || ra->nframes <= 0 || ra->nframes > kMaxFramesPerRequest) return -EINVAL;
    if (!ra->buf) return -EFAULT;
    // The ioctl entry already holds the lock, so other simulated calls wait during this delay too.
    // The time logged below is taken after it.
    if (d->readDelayUs) usleep(static_cast<useconds_t>(d->readDelayUs));
    int request = ++d->requests;
    ZorvCdSimRead log;
    log.lba = static_cast<unsigned int>(ra->addr.lba);
    log.frames = ra->nframes;
    log.shift = 0;
    log.failed = 0;
    log.timeUs = nowUs();
    // The sum is formed in 64 bits. A read ending exactly at the lead-out passes; one sector more
    // fails the whole request.
    bool beyondDisc = static_cast<int64_t>(ra->addr.lba) + ra->nframes > d->leadout;
    bool scheduledFailure = d->failAlways || (request >= d->failFrom && request < d->failFrom + d->failTimes);
    for (const Range& r : d->unreadable)
        if (static_cast<int64_t>(ra->addr.lba) < r.to && static_cast<int64_t>(ra->addr.lba) + ra->nframes > r.from)
            scheduledFailure = true;
    // A failed read is logged with shift 0 and leaves the run and the jitter state as they were,
    // so a retry can still continue the run.
    if (beyondDisc || scheduledFailure || d->status != CDS_DISC_OK) {
        log.failed = 1;
        d->reads.push_back(log);
        return -EIO;
    }
    log.shift = shiftFor(d, request, requestInRun(d, ra->addr.lba, ra->nframes));
    // A shift of 4 at sector 10 starts at byte 23516 instead of 23520. At sector 0 the offset can
    // turn negative, which discBytes fills with zeros.
    int64_t offset = static_cast<int64_t>(ra->addr.lba) * kSectorBytes - log.shift;
    int64_t bytes = static_cast<int64_t>(ra->nframes) * kSectorBytes;
    // A shortened read still reports success and leaves the rest of the caller's buffer untouched,
    // so the caller has to detect it by the content.
    if (d->shortBytes >= 0 && d->shortBytes < bytes) bytes = d->shortBytes;
    discBytes(*d, offset, ra->buf, bytes);
    d->reads.push_back(log);
    return 0;
}

bool tocEntryFails(const Drive& d, int track, int format) {
    for (auto& e : d.failTocEntries)
        if (e.first == track && e.second == format) return true;
    return false;
}

// Three tracks starting at 1 end at 3. An empty list gives first - 1, so no track number falls
// into the range.
int lastTrack(const Drive& d) { return d.first + static_cast<int>(d.trackLba.size()) - 1; }

int readTocHeader(Drive* d, cdrom_tochdr* h) {
    if (!h) return -EFAULT;
    if (d->failTocHeader || d->status != CDS_DISC_OK) return -EIO;
    int first = d->headerFirst >= 0 ? d->headerFirst : d->first;
    int last = d->headerLast >= 0 ? d->headerLast : lastTrack(*d);
    h->cdth_trk0 = static_cast<unsigned char>(first);
    h->cdth_trk1 = static_cast<unsigned char>(last);
    return 0;
}

int readTocEntry(Drive* d, cdrom_tocentry* e) {
    if (!e) return -EFAULT;
    if (e->cdte_format != CDROM_LBA && e->cdte_format != CDROM_MSF) return -EINVAL;
    int track = e->cdte_track;
    // Failures are set per track and format, so a track can fail in MSF and still answer in LBA.
    // The lead-out can fail as well, under its own track number.
    if (tocEntryFails(*d, track, e->cdte_format)) return -EIO;
    unsigned int lba;
    if (track == CDROM_LEADOUT) {
        // The lead-out is asked for as a special track number and has no place in trackLba.
        lba = d->leadout;
    } else if (track >= d->first && track <= lastTrack(*d)) {
        lba = d->trackLba[static_cast<size_t>(track - d->first)];
    } else {
        return -EINVAL;
    }
    e->cdte_adr = 1;
    e->cdte_ctrl = 0;   // audio track
    e->cdte_datamode = 0;
    if (e->cdte_format == CDROM_LBA) e->cdte_addr.lba = static_cast<int>(lba);
    else e->cdte_addr.msf = msfOf(*d, track, lba);
    return 0;
}

// Returns the result of the request or a negative errno value; errno itself is set by the ioctl
// entry.
int driveIoctl(Drive* d, unsigned long request, void* arg) {
    switch (request) {
        case CDROMREADTOCHDR: return readTocHeader(d, static_cast<cdrom_tochdr*>(arg));
        case CDROMREADTOCENTRY: return readTocEntry(d, static_cast<cdrom_tocentry*>(arg));
        case CDROMREADAUDIO: return readAudio(d, static_cast<cdrom_read_audio*>(arg));
        case CDROM_SELECT_SPEED: {
            ZorvCdSimSpeed s;
            // The speed travels in the argument itself, not behind a pointer. It is logged even
            // when the request is set to fail.
            s.speed = static_cast<int>(reinterpret_cast<intptr_t>(arg));
            s.timeUs = nowUs();
            d->speeds.push_back(s);
            return d->failSpeed ? -EIO : 0;
        }
        case CDROM_DRIVE_STATUS:
            // Keeps the raw argument, which is also a plain number here, for
            // zorv_cdsim_last_status_arg.
            d->lastStatusArg = static_cast<long>(reinterpret_cast<intptr_t>(arg));
            if (d->statusFails) return -EIO;
            return d->status;
        default: return -ENOTTY;
    }
}

// The flags are recorded before the failure check, so a refused open shows its flags but does not
// raise the counts. Unlike driveIoctl this sets errno itself.
int openDrive(Drive* d, int flags) {
    d->lastOpenFlags = flags;
    if (d->failOpen) {
        errno = ENOMEDIUM;
        return -1;
    }
    // A real descriptor keeps the number unique in the process.
    int fd = realOpen("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    // From here on the number is recognised by the simulated ioctl and close; the pointer stays
    // good until the next reset.
    state().descriptors[fd] = d;
    d->openNow++;
    d->opensTotal++;
    return fd;
}

// O_TMPFILE contains the bits of O_DIRECTORY, so the whole pattern is compared; testing for any
// common bit would take a plain directory open for one with a mode.
bool needsMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

bool isDevDir(const char* path) { return path && (!strcmp(path, "/dev") || !strcmp(path, "/dev/")); }

// A simulated drive's path opens the drive; anything else goes on to `pass`.
int openSimulatedOr(const char* path, int flags, mode_t mode, int (*pass)(const char*, int, ...)) {
    {
        // The guard's scope ends before `pass` is called, so a real open that blocks does not hold
        // up the simulator.
        Guard g;
        if (Drive* d = simulatedDrive(path)) return openDrive(d, flags);
    }
    return pass(path, flags, mode);
}

}  // namespace

// ---- the calls taken over ----

#if defined(ZORV_CDSIM_PRELOAD)
#define SIM_CALL(name) name
#else
#define SIM_CALL(name) zorv_cdsim_##name
#endif

extern "C" {

// The mode argument is there only when the flags may create a file.
#define SIM_TAKE_MODE(flags, mode)                               \
    do {                                                         \
        if (needsMode(flags)) {                                  \
            va_list ap;                                          \
            va_start(ap, flags);                                 \
            mode = static_cast<mode_t>(va_arg(ap, int));         \
            va_end(ap);                                          \
        }                                                        \
    } while (0)

SIM_EXPORT int SIM_CALL(open)(const char* path, int flags, ...) {
    mode_t mode = 0;
    SIM_TAKE_MODE(flags, mode);
    return openSimulatedOr(path, flags, mode, next().open);
}

SIM_EXPORT int SIM_CALL(open64)(const char* path, int flags, ...) {
    mode_t mode = 0;
    SIM_TAKE_MODE(flags, mode);
    // Forwards to open64 rather than open, so that a path outside the simulation gets the variant
    // the program asked for.
    return openSimulatedOr(path, flags, mode, next().open64);
}

SIM_EXPORT int SIM_CALL(close)(int fd) {
    {
        Guard g;
        if (Drive* d = driveOf(fd)) {
            // The entry goes before the real close. Once the number is free, another thread's open
            // may receive it, and erasing afterwards could remove that new entry.
            state().descriptors.erase(fd);
            d->openNow--;
        }
    }
    return realClose(fd);
}

SIM_EXPORT int SIM_CALL(ioctl)(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Taken as a pointer for every request, including those that carry a number; driveIoctl
    // converts it back where needed.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    {
        Guard g;
        if (Drive* d = driveOf(fd)) {
            int r = driveIoctl(d, request, arg);
            // Turns the negative result into the convention of the C library: -1 with the cause in
            // errno.
            if (r < 0) {
                errno = -r;
                return -1;
            }
            return r;
        }
    }
    return next().ioctl(fd, request, arg);
}

SIM_EXPORT ssize_t SIM_CALL(readlink)(const char* path, char* target, size_t size) {
    {
        Guard g;
        State& s = state();
        auto link = linkOf(path);
        if (link != s.links.end()) {
            // Follows readlink in cutting the target to the buffer and adding no terminator; the
            // result is the number of bytes stored.
            size_t n = link->second.size() < size ? link->second.size() : size;
            memcpy(target, link->second.data(), n);
            return static_cast<ssize_t>(n);
        }
        // The simulated /dev holds no links but the configured ones.
        if ((s.devConfigured || !s.links.empty()) && inDev(path)) {
            // EINVAL is what readlink reports for a path that exists but is no link.
            errno = EINVAL;
            return -1;
        }
    }
    return next().readlink(path, target, size);
}

SIM_EXPORT DIR* SIM_CALL(opendir)(const char* path) {
    {
        Guard g;
        State& s = state();
        if (s.devConfigured && isDevDir(path)) {
            if (s.devUnlistable) {
                errno = EACCES;
                return nullptr;
            }
            FakeDir* dir = new FakeDir;
            dir->names.push_back(".");
            dir->names.push_back("..");
            for (auto& n : s.devEntries) dir->names.push_back(n);
            s.dirs.push_back(dir);
            // The pointer is a disguise for a FakeDir and must go back to the simulated readdir,
            // readdir64 or closedir; the C library could not use it.
            return reinterpret_cast<DIR*>(dir);
        }
    }
    return next().opendir(path);
}

static FakeDir* fakeDir(DIR* dir) {
    // Only addresses are compared, so a real DIR pointer is recognised as foreign without being
    // read.
    for (FakeDir* d : state().dirs)
        if (reinterpret_cast<DIR*>(d) == dir) return d;
    return nullptr;
}

// The next listed name as a block-device entry, in either record size; null
// at the end of the listing.
extern "C++" template <typename Entry>
Entry* nextEntry(FakeDir* d, Entry* entry) {
    if (d->next >= d->names.size()) return nullptr;
    memset(entry, 0, sizeof(*entry));
    // Takes the name and moves on in one step. A name longer than the field is cut and still
    // terminated.
    snprintf(entry->d_name, sizeof(entry->d_name), "%s", d->names[d->next++].c_str());
    entry->d_type = DT_BLK;
    entry->d_reclen = sizeof(*entry);
    return entry;
}

SIM_EXPORT dirent* SIM_CALL(readdir)(DIR* dir) {
    {
        Guard g;
        // Shares its position with readdir64: a program mixing the two on one listing gets each
        // name once.
        if (FakeDir* d = fakeDir(dir)) {
            return nextEntry(d, &d->entry);
        }
    }
    return next().readdir(dir);
}

SIM_EXPORT dirent64* SIM_CALL(readdir64)(DIR* dir) {
    {
        Guard g;
        if (FakeDir* d = fakeDir(dir)) {
            return nextEntry(d, &d->entry64);
        }
    }
    return next().readdir64(dir);
}

SIM_EXPORT int SIM_CALL(closedir)(DIR* dir) {
    {
        Guard g;
        State& s = state();
        for (size_t i = 0; i < s.dirs.size(); i++) {
            if (reinterpret_cast<DIR*>(s.dirs[i]) == dir) {
                // Frees the entries as well, so pointers returned by readdir for this listing end
                // here.
                delete s.dirs[i];
                s.dirs.erase(s.dirs.begin() + static_cast<long>(i));
                return 0;
            }
        }
    }
    return next().closedir(dir);
}

// ---- control ----

SIM_EXPORT int zorv_cdsim_configure(const char* text, char* error, int errorLength) {
    Guard g;
    std::string message;
    // Closes the simulated descriptors still open and starts with empty logs, whether or not the
    // new text can be parsed.
    int r = configureLocked(text, &message);
    // On success the message is empty, so the caller's buffer is overwritten with an empty string.
    if (error && errorLength > 0) snprintf(error, static_cast<size_t>(errorLength), "%s", message.c_str());
    return r;
}

// Copies the oldest reads first, up to max, and returns the full number logged, so a call with max
// 0 tells how much room is needed. The drive is named by its full path, such as /dev/sr0; links
// are not followed, and an unknown name gives -1.
SIM_EXPORT int zorv_cdsim_reads(const char* drive, ZorvCdSimRead* out, int max) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    if (!d) return -1;
    for (int i = 0; i < max && i < static_cast<int>(d->reads.size()); i++) out[i] = d->reads[static_cast<size_t>(i)];
    return static_cast<int>(d->reads.size());
}

// Works like zorv_cdsim_reads, including the full count as its result; requests set to fail are in
// the log too.
SIM_EXPORT int zorv_cdsim_speeds(const char* drive, ZorvCdSimSpeed* out, int max) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    if (!d) return -1;
    for (int i = 0; i < max && i < static_cast<int>(d->speeds.size()); i++)
        out[i] = d->speeds[static_cast<size_t>(i)];
    return static_cast<int>(d->speeds.size());
}

// Rises with each successful open and falls with the simulated close, so a count above 0 at the
// end of a test points to a descriptor left open.
SIM_EXPORT int zorv_cdsim_open_descriptors(const char* drive) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    return d ? d->openNow : -1;
}

// Successful opens since the configuration was set; closing does not lower it.
SIM_EXPORT int zorv_cdsim_opens(const char* drive) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    return d ? d->opensTotal : -1;
}

// -1 stands both for an unknown drive and for one that has not been opened yet.
SIM_EXPORT int zorv_cdsim_last_open_flags(const char* drive) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    return d ? d->lastOpenFlags : -1;
}

SIM_EXPORT long zorv_cdsim_last_status_arg(const char* drive) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    return d ? d->lastStatusArg : -1;
}

// Gives the disc's true content at a byte offset counted from sector 0, without shifts, short
// reads or failures, for comparison with what a reader obtained. Nothing is logged.
SIM_EXPORT int zorv_cdsim_disc_bytes(const char* drive, int64_t offset, void* out, int bytes) {
    Guard g;
    Drive* d = drive ? findDrive(drive) : nullptr;
    if (!d || !out || bytes < 0) return -1;
    discBytes(*d, offset, static_cast<unsigned char*>(out), bytes);
    return 0;
}

#if !defined(ZORV_CDSIM_PRELOAD)
// The table's entries have fixed argument lists.
static int tableOpen(const char* path, int flags) { return zorv_cdsim_open(path, flags); }
// Passes the argument on through the variadic entry, which takes it out again as a pointer.
static int tableIoctl(int fd, unsigned long request, void* arg) { return zorv_cdsim_ioctl(fd, request, arg); }

// Overwrites the table's entries without a lock and keeps no copy of the old ones, so it belongs
// before other threads use the table.
SIM_EXPORT void zorv_cdsim_install() {
    ZORV::OsCalls* calls = ZORV_OS_Calls();
    calls->open = &tableOpen;
    calls->close = &zorv_cdsim_close;
    calls->ioctl = &tableIoctl;
    calls->opendir = &zorv_cdsim_opendir;
    // The table's readdir is served by the 64-bit variant, so its entries are dirent64 records.
    calls->readdir = &zorv_cdsim_readdir64;
    calls->closedir = &zorv_cdsim_closedir;
    calls->readlink = &zorv_cdsim_readlink;
}
#endif

}  // extern "C"
