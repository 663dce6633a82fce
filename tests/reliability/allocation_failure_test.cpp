// Every allocation the library makes can fail: for each operation, the Nth
// request is refused for N = 1, 2, ... until the operation runs clean. Each
// failing run must give its documented code and give back everything it took.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "failing_pool.h"
#include "memory/memory.h"
#include "metadata/metadata.h"
#include "net/net.h"
#include "os_misc/os_misc.h"
#include "string/zorv_string.h"

namespace {

using zorvtest::FailingPool;
using zorvtest::sweepAllocationFailures;

TEST(AllocationFailure, CriticalSectionCreation) {
    auto result = sweepAllocationFailures([](FailingPool&, int) {
        ZORV_OS_CRITICALSECTION* lock = reinterpret_cast<ZORV_OS_CRITICALSECTION*>(1);
        int rc = ZORV_OS_CriticalSection_Create(&lock, false);
        if (rc == ZORV_ERR_MEMORY) return true;
        if (rc != ZORV_OK) return false;
        EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Enter(lock));
        EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Leave(lock));
        return ZORV_OS_CriticalSection_Free(lock) == ZORV_OK;
    });
    EXPECT_EQ(1, result.failingRuns);
}

TEST(AllocationFailure, SemaphoreCreation) {
    auto result = sweepAllocationFailures([](FailingPool&, int) {
        ZORV_OS_SEMAPHORE* sem = nullptr;
        int rc = ZORV_OS_Semaphore_Create(&sem);
        if (rc == ZORV_ERR_MEMORY) return true;
        if (rc != ZORV_OK) return false;
        EXPECT_EQ(ZORV_OK, ZORV_OS_Semaphore_Signal(sem, false));
        EXPECT_EQ(ZORV_OK, ZORV_OS_Semaphore_Wait(sem));
        return ZORV_OS_Semaphore_Free(sem) == ZORV_OK;
    });
    EXPECT_EQ(1, result.failingRuns);
}

TEST(AllocationFailure, StringDuplicate) {
    auto result = sweepAllocationFailures([](FailingPool& pool, int) {
        char* copy = ZORV_strdup("duplicate me");
        if (!copy) return true;
        bool same = ZORV_strcmp(copy, "duplicate me") == 0;
        pool.host().pool().free(copy, "test", 0, 0);
        return same;
    });
    EXPECT_EQ(1, result.failingRuns);
}

// ---------------------------------------------------------------------------
// Tag lists.

struct TagSeen {
    std::string name;
    int type;
    std::string data;
    bool operator==(const TagSeen& o) const { return name == o.name && type == o.type && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const TagSeen& t) { return os << t.name << "/" << t.type << "=" << t.data; }

// Every tag of the list, in order, read without touching the updated marks.
// Each must hold a name, and data exactly as long as it says.
std::vector<TagSeen> walk(ZORV::Metadata* list) {
    std::vector<TagSeen> out;
    for (ZORV::LinkedListNode* node = list->next; node != list; node = node->next) {
        ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(node);
        EXPECT_EQ(node, node->next->prev) << "broken links";
        EXPECT_NE(nullptr, tag->name);
        if (!tag->name) continue;
        EXPECT_TRUE(tag->tagData != nullptr || tag->dataLength == 0) << tag->name << " claims data it does not hold";
        const char* data = static_cast<const char*>(tag->tagData);
        out.push_back({tag->name, tag->tagType, data ? std::string(data, tag->dataLength) : std::string()});
    }
    return out;
}

std::string text(const char* s) { return std::string(s, ZORV_strlen(s) + 1); }

// Adds a tag; a refusal must be 40 and change nothing but (for a replacement)
// drop the replaced tag's data; then the same call is made again with memory
// to spare, as the file classes do with the next header or metadata block.
void addWithRetry(FailingPool& pool, ZORV::Metadata* list, int type, const char* name, const char* value,
                  bool replace) {
    std::vector<TagSeen> before = walk(list);
    int rc = list->addTag(type, name, const_cast<char*>(value), static_cast<unsigned int>(ZORV_strlen(value) + 1),
                          3, replace);
    if (rc == ZORV_ERR_MEMORY) {
        std::vector<TagSeen> after = walk(list);
        if (after.size() == before.size()) {
            // A replacement that lost its new block: the tag is kept without data.
            for (size_t i = 0; i < after.size(); i++) {
                if (after[i] == before[i]) continue;
                EXPECT_EQ(name, after[i].name);
                EXPECT_EQ("", after[i].data);
            }
        } else {
            ADD_FAILURE() << "a refused addition of " << name << " changed the number of tags";
        }
        bool keep = pool.failed();
        pool.stopFailing();
        rc = list->addTag(type, name, const_cast<char*>(value), static_cast<unsigned int>(ZORV_strlen(value) + 1), 3,
                          replace);
        EXPECT_TRUE(keep);
    }
    EXPECT_EQ(ZORV_OK, rc) << name;
}

TEST(AllocationFailure, TagListOperations) {
    auto result = sweepAllocationFailures([](FailingPool& pool, int) {
        // The host's own list, taken from the pool like the library's blocks.
        void* block = pool.host().pool().alloc(sizeof(ZORV::Metadata), "test", __LINE__, 0);
        if (!block) return pool.failed();
        ZORV::Metadata* list = new (block) ZORV::Metadata();

        addWithRetry(pool, list, 4, "icy-name", "Loop Radio", false);
        addWithRetry(pool, list, 4, "icy-name", "Loop Radio Two", false);
        addWithRetry(pool, list, 4, "ARTIST", "First", true);
        addWithRetry(pool, list, 4, "TITLE", "Song", true);
        addWithRetry(pool, list, 4, "ARTIST", "Second, a longer text", true);
        addWithRetry(pool, list, 4, "ARTIST", "Second, a longer text", true);  // identical: no request

        // Merging a list of the stream's next titles into the host's list.
        ZORV::Metadata incoming;
        addWithRetry(pool, &incoming, 4, "TITLE", "Another song", true);
        addWithRetry(pool, &incoming, 5, "ice-name", "Ice", false);
        list->add(&incoming);
        EXPECT_TRUE(walk(&incoming).empty());

        std::vector<TagSeen> expected = {{"icy-name", 4, text("Loop Radio")},
                                         {"icy-name", 4, text("Loop Radio Two")},
                                         {"ARTIST", 4, text("Second, a longer text")},
                                         {"ice-name", 5, text("Ice")}};
        std::vector<TagSeen> got = walk(list);
        // The merge's update of TITLE may have been the refused request; the
        // tag is then there without data, and the next block sets it again.
        bool titleOk = false;
        for (auto it = got.begin(); it != got.end(); ++it) {
            if (it->name != "TITLE") continue;
            titleOk = it->data == text("Another song") || it->data.empty();
            if (it->data.empty()) {
                addWithRetry(pool, list, 4, "TITLE", "Another song", true);
            }
            got.erase(it);
            break;
        }
        EXPECT_TRUE(titleOk);
        EXPECT_EQ(expected, got);

        ZORV_TAG tag;
        int fetched = 0;
        while (list->getTag(nullptr, -1, &tag) == ZORV_OK) fetched++;
        EXPECT_EQ(5, fetched);
        EXPECT_EQ(ZORV_OK, list->release());
        return true;
    });
    // The list; three blocks for each new tag (node, name, data); one for each
    // replacement by different data.
    EXPECT_EQ(21, result.failingRuns);
}

// ---------------------------------------------------------------------------
// Proxy setting.

TEST(AllocationFailure, ProxySetting) {
    struct ProxyCase {
        const char* text;
        const char* host;
        int port;
        const char* auth;
        int requests;  // pool requests of a clean run
    };
    const ProxyCase cases[] = {
        {"proxy.invalid", "proxy.invalid", 80, nullptr, 3},
        {"proxy.invalid:3128", "proxy.invalid", 3128, nullptr, 3},
        {"bob:hunter2@proxy.invalid:8080", "proxy.invalid", 8080, "Ym9iOmh1bnRlcjI=", 4},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = sweepAllocationFailures([&](FailingPool& pool, int) {
            int rc = ZORV_Net_SetProxy(c.text);
            if (rc == ZORV_ERR_MEMORY) {
                // Whatever was stored, no proxy is used without its host.
                EXPECT_EQ(nullptr, ZORV_Net_ProxyHostname);
                bool refused = pool.failed();
                pool.stopFailing();
                rc = ZORV_Net_SetProxy(c.text);
                EXPECT_TRUE(refused);
            }
            EXPECT_EQ(ZORV_OK, rc);
            EXPECT_STREQ(c.text, ZORV_Net_ProxyString);
            EXPECT_STREQ(c.host, ZORV_Net_ProxyHostname);
            EXPECT_EQ(c.port, ZORV_Net_ProxyPort);
            if (c.auth) {
                EXPECT_STREQ(c.auth, ZORV_Net_ProxyAuth);
            } else {
                EXPECT_EQ(nullptr, ZORV_Net_ProxyAuth);
            }
            // Removing the proxy gives every text back.
            EXPECT_EQ(ZORV_OK, ZORV_Net_SetProxy(""));
            EXPECT_EQ(nullptr, ZORV_Net_ProxyString);
            return rc == ZORV_OK;
        });
        EXPECT_EQ(c.requests, result.failingRuns);
    }
}

}  // namespace
