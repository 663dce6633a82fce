// Fuzzes what a server answers to a request: status lines, interim
// responses, header lines, and the Location of a redirect, handed to the
// protocol code through an in-memory input in receives of every size. The
// first byte of the input chooses the receive size; the rest is the answer.
// Whatever the receive size, the same head comes out, the bytes after it
// stay untouched, and a Location followed leads to a target that can be
// put into a request.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/zorv_base.h"
#include "net/head.h"
#include "net/location.h"
#include "net/request.h"

namespace {

struct Headers : ZORV::net::HeaderSink {
    std::string all;
    std::string location;
    void header(const ZORV::net::StatusLine& status, const char* name, char* value) override {
        if (!*name || strchr(name, ':')) __builtin_trap();
        all += std::to_string(status.status) + name + "=" + value + "\n";
        if (location.empty() && ZORV::net::isRedirect(status.status) && strcmp(name, "Location") == 0)
            location = value;
    }
};

struct Head {
    int result = 0;
    int status = 0;
    std::string headers;
    std::string location;
    unsigned int taken = 0;
};

Head readHead(const std::string& answer, unsigned int piece) {
    ZORV::net::MemoryInput input(answer.data(), static_cast<unsigned int>(answer.size()), piece);
    std::vector<char> line(ZORV::net::kHeadLineSize);
    ZORV::net::StatusLine status = {0, 0};
    Headers sink;
    Head out;
    out.result = ZORV::net::readResponseHead(input, line.data(), &status, &sink);
    out.status = status.status;
    out.headers = sink.all;
    out.location = sink.location;
    out.taken = input.taken();
    if (out.taken > answer.size()) __builtin_trap();
    return out;
}

bool holdsControlByte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

void followLocation(const std::string& location) {
    ZORV::net::Target target = {};
    strcpy(target.host, "radio.invalid");
    strcpy(target.path, "/a/b/c?q");
    target.port = 8000;
    if (ZORV::net::applyLocation(location.c_str(), &target) != ZORV_OK) return;
    if (target.path[0] != '/' || holdsControlByte(target.path) || holdsControlByte(target.host)) __builtin_trap();
    if (strstr(target.path, "/./") || strstr(target.path, "/../")) {
        const char* query = strchr(target.path, '?');
        const char* dot = strstr(target.path, "/./") ? strstr(target.path, "/./") : strstr(target.path, "/../");
        if (!query || dot < query) __builtin_trap();
    }
    char request[8192];
    int length = 0;
    ZORV::net::Endpoint endpoint = {target.host, target.path, target.port, target.secure};
    ZORV::net::GetOptions options = {true, nullptr, nullptr};
    if (ZORV::net::buildGetRequest(endpoint, options, request, sizeof(request), &length) != ZORV_OK) return;
    // The request has its own lines only: one per header, and the empty one.
    int lineEnds = 0;
    for (int i = 0; i < length; i++) {
        if (request[i] == '\n') lineEnds++;
        if (request[i] == '\r' && request[i + 1] != '\n') __builtin_trap();
        if (request[i] == ' ' && i > 4 && lineEnds == 0 && strncmp(request + i, " HTTP/1.1\r\n", 11) != 0)
            __builtin_trap();
    }
    if (lineEnds != 6) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 40000) return 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    Head whole = readHead(answer, 0);
    Head split = readHead(answer, data[0]);
    if (whole.result != split.result || whole.status != split.status || whole.headers != split.headers ||
        whole.location != split.location)
        __builtin_trap();
    // The body starts where the head ended, however the receives fell.
    if (whole.result == ZORV_OK && whole.taken != split.taken) __builtin_trap();
    if (!whole.location.empty()) followLocation(whole.location);
    return 0;
}
