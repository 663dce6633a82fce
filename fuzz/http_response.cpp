// Fuzzes the opening of a stream: the fuzzer's bytes are what a server
// answers (status line, headers, the start of a body). A loopback server
// thread serves them to a real stream file; the input may hold several
// responses separated by "\n~~\n", one per connection, so that redirect
// chains are reached. Every connection goes through a proxy on loopback, so
// no host name from the input is ever looked up or contacted.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/http_test_server.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "net/net.h"

namespace {

struct Responses {
    std::mutex mutex;
    std::vector<std::string> pieces;
};

Responses gResponses;

std::vector<std::string> splitResponses(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::string separator = "\n~~\n";
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = all.find(separator, start);
        pieces.push_back(all.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return pieces;
}

zorvtest::HttpTestServer* server() {
    static zorvtest::HttpTestServer* instance = [] {
        auto* s = new zorvtest::HttpTestServer();
        s->setRecording(false);
        s->setChooser([](int) {
            std::lock_guard<std::mutex> lock(gResponses.mutex);
            zorvtest::ServerScript script;
            if (gResponses.pieces.empty()) return script;
            std::string piece = gResponses.pieces.front();
            if (gResponses.pieces.size() > 1) gResponses.pieces.erase(gResponses.pieces.begin());
            return script.send(piece);
        });
        return s;
    }();
    return instance;
}

zorvhost::HostGlobal* host() {
    static zorvhost::HostGlobal* instance = [] {
        auto* h = new zorvhost::HostGlobal();
        ZORV::NetFile::init();
        ZORV_Net_SetTimeout(2000);
        ZORV_Net_SetProxy(("proxyuser:secret@" + server()->hostPort()).c_str());
        return h;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host()->bind();
    {
        std::lock_guard<std::mutex> lock(gResponses.mutex);
        gResponses.pieces = splitResponses(data, size);
    }
    const int before = host()->pool().bytesInUse;
    {
        ZORV::NetFile stream;
        int result = stream.open("http://user:pw@radio.invalid:8000/stream.mp3", 0, false, nullptr);
        if (result == ZORV_OK) {
            char buffer[1024];
            unsigned int got = 0;
            for (int i = 0; i < 8; i++) {
                if (stream.read(buffer, 1, sizeof(buffer), &got) != ZORV_OK || got == 0) break;
            }
            ZORV::Metadata* tags = nullptr;
            stream.getMetadata(&tags);
            int count = 0;
            tags->getNumTags(&count, nullptr);
            ZORV_TAG tag;
            while (tags->getTag(nullptr, -1, &tag) == ZORV_OK) {
                if (tag.dataType == 3 && strlen(static_cast<const char*>(tag.tagData)) + 1 != tag.dataLength)
                    __builtin_trap();
            }
        }
        stream.close();
        if (stream.socketHandle != reinterpret_cast<void*>(-1)) __builtin_trap();
    }
    // Every block the opening and the tags took went back to the pool.
    if (host()->pool().bytesInUse != before) __builtin_trap();
    return 0;
}
