// A stand-in in front of the system's getaddrinfo for the programs that link
// it: the library's lookups (made on lookup threads of their own) go through
// it, as the getaddrinfo entry of the OS layer's table; the host's own
// gethostbyname calls do too, interposed. By default it passes every call on
// unchanged. A test can make the
// lookups of one name stall until released, answer a name with addresses of
// its choice, and steer every lookup to a loopback name server.
#pragma once

#include <string>
#include <vector>

namespace zorvnettest {

// Lookups of `name` (through getaddrinfo or gethostbyname) wait until
// releaseStalledLookups() (or the end of the
// seam's use by resetLookupSeam()).
void stallLookupsOf(const std::string& name);
void releaseStalledLookups();
// Lookups of `name` answer these numeric addresses ("::1", "127.0.0.1"),
// each with its own port, in this order.
struct SeamAddress {
    std::string address;
    unsigned short port;
};
void answerLookupsOf(const std::string& name, const std::vector<SeamAddress>& addresses);
// Every lookup first points its thread's resolver at this loopback name
// server port (0: the system's configuration again).
void steerLookupsTo(unsigned short nameServerPort);
// Lookups of `name` made so far, and those waiting in a stall now.
int lookupsOf(const std::string& name);
int stalledLookups();
// Back to passing everything on; releases every stall.
void resetLookupSeam();

}  // namespace zorvnettest
