// Shared pieces of the stream tests: a host, a loopback server and a stream
// file opened through the file layer, plus readers for bytes and tags.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_net/net_file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "metadata/metadata.h"
#include "net/net.h"

namespace zorvtest {

// The text of tag `name` (its `index`-th occurrence), or "<none>" when it is
// missing. Fetching clears the tag's updated mark, as the host's fetch does.
inline std::string tagText(ZORV::Metadata* list, const char* name, int index = 0) {
    ZORV_TAG tag;
    if (list->getTag(name, index, &tag) != ZORV_OK) return "<none>";
    return std::string(static_cast<const char*>(tag.tagData));
}

inline int tagCount(ZORV::Metadata* list) {
    int count = 0;
    list->getNumTags(&count, nullptr);
    return count;
}

class NetFileTest : public ::testing::Test {
protected:
    // The socket layer's lock comes from the pool: it is made here, before
    // any test measures the pool, and released again at the end.
    NetFileTest() {
        ZORV::NetFile::init();
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(3000);
    }
    ~NetFileTest() override {
        file.close();
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(5000);
        ZORV::NetFile::shutDown();
    }

    int open(const std::string& path = "/stream") { return file.open(server.url(path).c_str(), 0, false, nullptr); }
    int openUrl(const std::string& url) { return file.open(url.c_str(), 0, false, nullptr); }

    // Reads through the file layer in `piece`-byte requests until a result
    // other than 0; that result goes to `*result`.
    std::string readAll(int* result, unsigned piece = 1000, size_t limit = 1 << 26) {
        std::string out;
        std::vector<char> buffer(piece);
        for (;;) {
            unsigned int got = 0;
            int r = file.read(buffer.data(), 1, piece, &got);
            out.append(buffer.data(), got);
            if (r != ZORV_OK || out.size() >= limit) {
                *result = r;
                return out;
            }
            if (got == 0) {
                *result = ZORV_OK;
                return out;
            }
        }
    }

    ZORV::Metadata* tags() {
        ZORV::Metadata* list = nullptr;
        EXPECT_EQ(ZORV_OK, file.getMetadata(&list));
        return list;
    }

    zorvhost::HostGlobal host;
    HttpTestServer server;
    ZORV::NetFile file;
};

}  // namespace zorvtest
