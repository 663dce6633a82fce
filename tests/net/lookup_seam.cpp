#include "lookup_seam.h"

#include "os_misc/os_calls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace zorvnettest {

namespace {

typedef int (*LookupFunction)(const char*, const char*, const addrinfo*, addrinfo**);

struct SeamState {
    std::mutex mutex;
    std::condition_variable released;
    std::string stalledName;
    unsigned long stallRound = 0;
    int stalled = 0;
    std::map<std::string, std::vector<SeamAddress>> answers;
    std::map<std::string, int> counts;
    unsigned short nameServerPort = 0;
};

std::atomic<bool> gStallSet{false};

// Made before main, so that no thread races to make them; never freed, as
// lookup threads may outlive the tests.
SeamState* const gState = new SeamState;
SeamState& state() { return *gState; }

LookupFunction systemLookup() { return ZORV_OS_RealCalls()->getaddrinfo; }

void pinThisThread(unsigned short port) {
    if (res_init() != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _res.nscount = 1;
    _res.nsaddr_list[0] = address;
    _res.retry = 1;
    _res.retrans = 1;
    _res.options &= ~static_cast<unsigned long>(RES_ROTATE);
    _res.ndots = 1;
}

// The addresses as one list that the system's freeaddrinfo can free: each
// node comes from a numeric lookup of its own.
int fabricate(const std::vector<SeamAddress>& addresses, addrinfo** result) {
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const SeamAddress& entry : addresses) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* one = nullptr;
        if (systemLookup()(entry.address.c_str(), std::to_string(entry.port).c_str(), &hints, &one) != 0) continue;
        *tail = one;
        while (*tail) tail = &(*tail)->ai_next;
    }
    *result = head;
    return head ? 0 : EAI_NONAME;
}

}  // namespace

void stallLookupsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().stalledName = name;
    gStallSet = true;
}

void releaseStalledLookups() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().stalledName.clear();
    gStallSet = false;
    state().stallRound++;
    state().released.notify_all();
}

void answerLookupsOf(const std::string& name, const std::vector<SeamAddress>& addresses) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().answers[name] = addresses;
}

void steerLookupsTo(unsigned short nameServerPort) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().nameServerPort = nameServerPort;
}

int lookupsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().counts.find(name);
    return found == state().counts.end() ? 0 : found->second;
}

int stalledLookups() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().stalled;
}

void resetLookupSeam() {
    releaseStalledLookups();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().answers.clear();
    state().counts.clear();
    state().nameServerPort = 0;
}

}  // namespace zorvnettest

using zorvnettest::state;

namespace {

// Counts the lookup of `host`, holds it while its name is stalled, and
// tells whether the seam answers it itself (with *answer).
bool enterLookup(const char* host, std::vector<zorvnettest::SeamAddress>* answer, unsigned short* nameServer) {
    std::unique_lock<std::mutex> lock(state().mutex);
    state().counts[host]++;
    if (!state().stalledName.empty() && state().stalledName == host) {
        unsigned long round = state().stallRound;
        state().stalled++;
        state().released.wait(lock, [&] { return state().stallRound != round; });
        state().stalled--;
    }
    *nameServer = state().nameServerPort;
    auto found = state().answers.find(host);
    if (found == state().answers.end()) return false;
    *answer = found->second;
    return true;
}

}  // namespace

typedef hostent* (*ByName)(const char*);
const ByName gSystemByName = reinterpret_cast<ByName>(dlsym(RTLD_NEXT, "gethostbyname"));

extern "C" hostent* gethostbyname(const char* host) {
    // Passed straight on unless a stall is set, so that the seam changes
    // nothing about how this call races with others.
    if (host && zorvnettest::gStallSet.load()) {
        std::vector<zorvnettest::SeamAddress> answer;
        unsigned short port = 0;
        enterLookup(host, &answer, &port);
    }
    return gSystemByName(host);
}

namespace {

int seamLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    unsigned short port = 0;
    std::vector<zorvnettest::SeamAddress> answer;
    // A numeric conversion asks no name server and is passed on untouched.
    bool numeric = hints && (hints->ai_flags & AI_NUMERICHOST);
    bool fabricated = host && !numeric && enterLookup(host, &answer, &port);
    if (fabricated) return zorvnettest::fabricate(answer, result);
    if (port != 0) zorvnettest::pinThisThread(port);
    return zorvnettest::systemLookup()(host, service, hints, result);
}

// The library's lookups go through the OS layer's table; this program's
// entry is the seam from its start.
const bool gSeamInstalled = (ZORV_OS_Calls()->getaddrinfo = &seamLookup, true);

}  // namespace
