// Tag lists: adding, replacing, counting, fetching with the updated mark,
// merging, and out-of-memory behaviour, on the real pool of the stand-in host.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "failing_pool.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "memory/memory.h"
#include "metadata/metadata.h"

namespace {

using ZORV::Metadata;
using ZORV::TagNode;

// Builds the list inside a pool block because release() hands the list's own block back along with
// its tags. Lists on the stack are emptied tag by tag instead. Returns null if the pool refuses
// the block.
Metadata* newPoolList() {
    void* block = ZORV::poolAlloc(sizeof(Metadata), "tests/metadata", __LINE__);
    return block ? new (block) Metadata() : nullptr;
}

// The length passed on includes the terminating NUL, so "first" is stored with length 6. Tests
// that need a length without it call addTag directly.
int addText(Metadata* list, int type, const char* name, const char* text, bool replace) {
    return list->addTag(type, name, const_cast<char*>(text), static_cast<unsigned>(strlen(text) + 1),
                        ZORV_TAGDATATYPE_STRING, replace);
}

// Needs non-null, zero-terminated data, so it suits text tags but not a tag whose update failed or
// raw bytes stored without a terminator.
std::string textOf(const ZORV_TAG& tag) { return static_cast<const char*>(tag.tagData); }

// Names of the tags in list order, read straight from the links.
std::vector<std::string> namesInOrder(Metadata* list) {
    std::vector<std::string> names;
    // The list object is itself a node in the ring and serves as its end mark, so the walk stops
    // on returning to it and an empty list yields no names.
    for (ZORV::LinkedListNode* n = list->next; n != list; n = n->next) names.push_back(static_cast<TagNode*>(n)->name);
    return names;
}

class TagListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the list is allocated, so the comparison in TearDown covers the list's own
        // block as well as its tags.
        startBytes_ = host_.pool().bytesInUse;
        list_ = newPoolList();
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when there may be no list to release.
        if (list_) {
            EXPECT_EQ(list_->release(), ZORV_OK);
        }
        EXPECT_EQ(host_.pool().bytesInUse, startBytes_) << "tag list left blocks in the pool";
    }
    // Fetching has a side effect: it clears the updated mark of the tag it returns, and some tests
    // call it for that alone. When an error is expected, the returned record holds only filler and
    // must not be read.
    ZORV_TAG fetch(const char* name, int index, int expected = ZORV_OK) {
        ZORV_TAG tag;
        // The filler makes a field that getTag leaves unwritten stand out instead of looking like
        // a plausible zero.
        memset(&tag, 0xA5, sizeof(tag));
        EXPECT_EQ(list_->getTag(name, index, &tag), expected);
        return tag;
    }
    int countUpdated() {
        int n = -1;
        list_->getNumTags(nullptr, &n);
        return n;
    }

    // Owns the pool the list lives in, so it must outlast the list. TearDown releases the list
    // before the members are destroyed.
    zorvhost::HostGlobal host_;
    int startBytes_ = 0;
    Metadata* list_ = nullptr;
};

TEST(TagNodeTest, FreshNodeIsLoneWithDefaultMarks) {
    TagNode node;
    EXPECT_EQ(node.next, &node);
    EXPECT_EQ(node.prev, &node);
    EXPECT_EQ(node.data, nullptr);
    EXPECT_EQ(node.priority, -1);
    EXPECT_EQ(node.tagType, 0);
    EXPECT_EQ(node.dataType, 0);
    EXPECT_EQ(node.name, nullptr);
    EXPECT_EQ(node.tagData, nullptr);
    EXPECT_EQ(node.reserved36, 0u);
    EXPECT_EQ(node.dataLength, 0u);
    // A new tag starts out marked, which is how it is reported as new without a separate step
    // after it is added.
    EXPECT_EQ(node.updated, 1);
    EXPECT_EQ(node.replaceable, 0);
    EXPECT_EQ(node.reserved48, 0u);
}

TEST(TagNodeTest, MetadataAndNetFileListStartEmpty) {
    Metadata list;
    EXPECT_TRUE(list.isLone());
    int count = -1, updated = -1;
    EXPECT_EQ(list.getNumTags(&count, &updated), ZORV_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(updated, 0);
    ZORV_TAG tag;
    EXPECT_EQ(list.getTag(nullptr, 0, &tag), ZORV_ERR_TAGNOTFOUND);
    EXPECT_EQ(list.getTag(nullptr, -1, &tag), ZORV_ERR_TAGNOTFOUND);
    // The list embedded in a stream file sits where the host expects it.
    ZORV_ASSERT_OFFSET(ZORV::NetFile, tagList, 448);
}

TEST_F(TagListTest, ReplaceExistingKeepsOneTagOfTheSameNameAndType) {
    ASSERT_EQ(addText(list_, 4, "ARTIST", "first", true), ZORV_OK);
    ASSERT_EQ(addText(list_, 4, "ARTIST", "second text", true), ZORV_OK);
    int count = 0;
    list_->getNumTags(&count, nullptr);
    EXPECT_EQ(count, 1);
    ZORV_TAG tag = fetch("ARTIST", 0);
    EXPECT_EQ(textOf(tag), "second text");
    // Eleven characters plus the NUL that addText counts.
    EXPECT_EQ(tag.dataLength, 12u);
    EXPECT_EQ(tag.updated, 1);
    EXPECT_EQ(static_cast<TagNode*>(list_->next)->replaceable, 1);
}

TEST_F(TagListTest, WithoutReplaceEveryAddAppends) {
    ASSERT_EQ(addText(list_, 4, "ARTIST", "first", false), ZORV_OK);
    ASSERT_EQ(addText(list_, 4, "ARTIST", "second", false), ZORV_OK);
    EXPECT_EQ(namesInOrder(list_), (std::vector<std::string>{"ARTIST", "ARTIST"}));
    EXPECT_EQ(static_cast<TagNode*>(list_->next)->replaceable, 0);
}

TEST_F(TagListTest, ReplaceMatchesNameCaseSensitivelyAndTagType) {
    ASSERT_EQ(addText(list_, 4, "TITLE", "a", true), ZORV_OK);
    ASSERT_EQ(addText(list_, 5, "TITLE", "b", true), ZORV_OK);   // other type: appended
    ASSERT_EQ(addText(list_, 4, "title", "c", true), ZORV_OK);   // other case: appended
    ASSERT_EQ(addText(list_, 4, "TITLE", "d", true), ZORV_OK);   // replaces the first
    // Replacement happens in place: the text "d" was added last but sits at position 0, and the
    // other two tags keep their order.
    EXPECT_EQ(namesInOrder(list_), (std::vector<std::string>{"TITLE", "TITLE", "title"}));
    EXPECT_EQ(textOf(fetch(nullptr, 0)), "d");
    EXPECT_EQ(textOf(fetch(nullptr, 1)), "b");
    EXPECT_EQ(fetch(nullptr, 1).tagType, 5);
}

TEST_F(TagListTest, ReplaceKeepsTheStoredDataType) {
    ASSERT_EQ(list_->addTag(9, "CDTOC", const_cast<char*>("abc"), 3, ZORV_TAGDATATYPE_CDTOC, true), ZORV_OK);
    ASSERT_EQ(list_->addTag(9, "CDTOC", const_cast<char*>("xyzw"), 4, ZORV_TAGDATATYPE_STRING, true), ZORV_OK);
    ZORV_TAG tag = fetch("CDTOC", 0);
    // The second call passes the string type, yet only the data and its length change. The type
    // given when the tag was created stays.
    EXPECT_EQ(tag.dataType, ZORV_TAGDATATYPE_CDTOC);
    EXPECT_EQ(tag.dataLength, 4u);
    // The bytes were passed without a NUL, so they are compared by length and not as text.
    EXPECT_EQ(memcmp(tag.tagData, "xyzw", 4), 0);
}

TEST_F(TagListTest, FetchingNewTagsWalksThemInOrderThenReturnsReplacedOneAgain) {
    addText(list_, 4, "ARTIST", "a", true);
    addText(list_, 4, "TITLE", "t", true);
    addText(list_, 4, "StreamUrl", "u", true);
    EXPECT_EQ(countUpdated(), 3);
    std::vector<std::string> seen;
    // Index -1 asks for the first tag still marked as new. As each fetch clears that mark,
    // repeating the call steps through the list, and the fourth call finds nothing.
    for (int i = 0; i < 3; i++) seen.push_back(fetch(nullptr, -1).name);
    EXPECT_EQ(seen, (std::vector<std::string>{"ARTIST", "TITLE", "StreamUrl"}));
    fetch(nullptr, -1, ZORV_ERR_TAGNOTFOUND);
    EXPECT_EQ(countUpdated(), 0);

    // Replacing sets the mark again without moving the tag, so the next fetch goes straight to the
    // middle of the list, past ARTIST, which was already read.
    addText(list_, 4, "TITLE", "t2", true);
    ZORV_TAG tag = fetch(nullptr, -1);
    EXPECT_STREQ(tag.name, "TITLE");
    EXPECT_EQ(textOf(tag), "t2");
    fetch(nullptr, -1, ZORV_ERR_TAGNOTFOUND);
}

TEST_F(TagListTest, IdenticalUpdateStillMarksTheTag) {
    addText(list_, 4, "ARTIST", "same", true);
    // Clears the mark first. Otherwise the final fetch would succeed on the mark left by the first
    // add and prove nothing about the second.
    fetch("ARTIST", -1);
    addText(list_, 4, "ARTIST", "same", true);
    ZORV_TAG tag = fetch("ARTIST", -1);
    EXPECT_EQ(tag.updated, 1);
    EXPECT_EQ(textOf(tag), "same");
}

TEST_F(TagListTest, FetchByNameAndIndexIgnoresMarksAndClearsOnlyItsOwn) {
    addText(list_, 4, "icy-name", "one", false);
    addText(list_, 4, "icy-genre", "g", false);
    addText(list_, 4, "icy-name", "two", false);
    fetch("icy-name", 0);
    fetch("icy-name", 1);
    EXPECT_EQ(countUpdated(), 1);   // only icy-genre still new

    // An explicit index still finds a tag that was already fetched. The record then reports
    // updated as 0, which tells the caller that it has been seen before.
    ZORV_TAG again = fetch("icy-name", 1);
    EXPECT_EQ(textOf(again), "two");
    EXPECT_EQ(again.updated, 0);
    EXPECT_EQ(countUpdated(), 1);
    ZORV_TAG genre = fetch("icy-genre", -1);
    EXPECT_EQ(genre.updated, 1);
    fetch("icy-name", -1, ZORV_ERR_TAGNOTFOUND);
}

// One row of the selection table. A null expectedText means the fetch must fail, and the test then
// checks that nothing was written or cleared.
struct SelectionCase {
    const char* label;
    const char* name;
    int index;
    int expected;
    const char* expectedText;
};

// Five tags: n0..n4 with names A B A C A; their texts are their positions.
TEST_F(TagListTest, SelectionTable) {
    const char* names[] = {"A", "B", "A", "C", "A"};
    const char* texts[] = {"0", "1", "2", "3", "4"};
    // With a name, the index counts only tags of that name: the A tags sit at positions 0, 2 and
    // 4, so index 2 gives text "4" and index 3 fails. With a null name, the index is the position
    // in the whole list.
    const SelectionCase cases[] = {
        {"first new of the list", nullptr, -1, ZORV_OK, "0"},
        {"list position 4", nullptr, 4, ZORV_OK, "4"},
        {"list position 5 is past the end", nullptr, 5, ZORV_ERR_TAGNOTFOUND, nullptr},
        {"first new A", "A", -1, ZORV_OK, "0"},
        {"third A", "A", 2, ZORV_OK, "4"},
        {"fourth A does not exist", "A", 3, ZORV_ERR_TAGNOTFOUND, nullptr},
        {"first new C", "C", -1, ZORV_OK, "3"},
        {"unknown name", "D", 0, ZORV_ERR_TAGNOTFOUND, nullptr},
        {"unknown name, new only", "D", -1, ZORV_ERR_TAGNOTFOUND, nullptr},
        {"prefix of a name is no match", "", 0, ZORV_ERR_TAGNOTFOUND, nullptr},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh list per case, so that marks cleared by one case do not
        // steer the next.
        list_->release();
        // Stored back in the fixture's member so that TearDown releases the list of the last case.
        list_ = newPoolList();
        for (int i = 0; i < 5; i++) addText(list_, 4, names[i], texts[i], false);
        ZORV_TAG before;
        memset(&before, 0x5A, sizeof(before));
        ZORV_TAG tag = before;
        ASSERT_EQ(list_->getTag(c.name, c.index, &tag), c.expected);
        if (c.expectedText) {
            EXPECT_EQ(textOf(tag), c.expectedText);
            // All five tags start marked, and the successful fetch clears exactly one.
            EXPECT_EQ(countUpdated(), 4);
        } else {
            EXPECT_EQ(memcmp(&tag, &before, sizeof(tag)), 0) << "the caller's record was written";
            EXPECT_EQ(countUpdated(), 5);
        }
    }
}

TEST_F(TagListTest, FetchedRecordPointsIntoTheTag) {
    ASSERT_EQ(list_->addTag(9, "CDTOC", const_cast<char*>("\x01\x02\x03"), 3, ZORV_TAGDATATYPE_CDTOC, true), ZORV_OK);
    ZORV_TAG tag = fetch(nullptr, 0);
    TagNode* node = static_cast<TagNode*>(list_->next);
    EXPECT_EQ(tag.tagType, 9);
    EXPECT_EQ(tag.dataType, ZORV_TAGDATATYPE_CDTOC);
    // The record borrows the node's own pointers and copies nothing, so it should be read before
    // the tag is replaced or released.
    EXPECT_EQ(tag.name, node->name);
    EXPECT_EQ(tag.tagData, node->tagData);
    EXPECT_EQ(tag.dataLength, 3u);
    // The record carries the mark as it stood before the fetch, while the node's own mark is
    // already cleared.
    EXPECT_EQ(tag.updated, 1);
    EXPECT_EQ(node->updated, 0);
}

TEST_F(TagListTest, TextIsStoredWithOneExtraZeroByteUntilReplaced) {
    // The adder's length counts the NUL of "hello" (6); the block holds 7.
    ASSERT_EQ(addText(list_, 4, "ARTIST", "hello", true), ZORV_OK);
    TagNode* node = static_cast<TagNode*>(list_->next);
    EXPECT_EQ(node->dataLength, 6u);
    EXPECT_EQ(host_.pool().getSize(node->tagData, "tests/metadata", __LINE__), 7);
    // Index 5 holds the NUL that was part of the data, and index 6 is the extra byte.
    EXPECT_EQ(static_cast<char*>(node->tagData)[6], 0);

    // Text whose length leaves the NUL out is still terminated by the extra byte.
    ASSERT_EQ(list_->addTag(4, "raw", const_cast<char*>("abcXYZ"), 3, ZORV_TAGDATATYPE_STRING, false), ZORV_OK);
    TagNode* raw = static_cast<TagNode*>(list_->prev);
    EXPECT_STREQ(static_cast<char*>(raw->tagData), "abc");

    // Other data types get exactly their length.
    ASSERT_EQ(list_->addTag(9, "CDTOC", const_cast<char*>("abcd"), 4, ZORV_TAGDATATYPE_CDTOC, false), ZORV_OK);
    EXPECT_EQ(host_.pool().getSize(static_cast<TagNode*>(list_->prev)->tagData, "tests/metadata", __LINE__), 4);

    ASSERT_EQ(addText(list_, 4, "ARTIST", "hi", true), ZORV_OK);
    // The node is reused, so the pointer taken before the replacement is still good. Its new block
    // is exactly 3 bytes, so after a replacement the text ends only where the caller's own NUL is.
    EXPECT_EQ(node->dataLength, 3u);
    EXPECT_EQ(host_.pool().getSize(node->tagData, "tests/metadata", __LINE__), 3);
    EXPECT_STREQ(static_cast<char*>(node->tagData), "hi");
}

TEST_F(TagListTest, CountsWithEitherPointerNull) {
    addText(list_, 4, "a", "1", false);
    addText(list_, 4, "b", "2", false);
    // Leaves one of the two tags marked, so the total and the updated count differ and a mix-up
    // between them would show.
    fetch("a", 0);
    int count = -7, updated = -7;
    EXPECT_EQ(list_->getNumTags(nullptr, &updated), ZORV_OK);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(list_->getNumTags(&count, nullptr), ZORV_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list_->getNumTags(nullptr, nullptr), ZORV_OK);
}

TEST_F(TagListTest, MergeMovesPlainTagsAndFoldsReplaceableOnesByName) {
    addText(list_, 4, "icy-name", "station", false);
    addText(list_, 5, "TITLE", "old title", false);

    Metadata* other = newPoolList();
    ASSERT_NE(other, nullptr);
    addText(other, 4, "TITLE", "new title", true);     // meets this list's TITLE of type 5
    addText(other, 4, "icy-name", "second", false);    // plain: appended
    addText(other, 4, "ARTIST", "artist", true);       // no match: appended with its marks
    fetch("TITLE", 0);  // clear the mark that the merge must set again

    // Incoming replaceable tags are matched by name alone, unlike addTag, which also compares the
    // type. Plain ones are appended even when the name exists, which is why icy-name appears twice
    // afterwards.
    EXPECT_EQ(list_->add(other), ZORV_OK);
    EXPECT_TRUE(other->isLone());
    EXPECT_EQ(namesInOrder(list_), (std::vector<std::string>{"icy-name", "TITLE", "icy-name", "ARTIST"}));

    TagNode* title = static_cast<TagNode*>(list_->next->next);
    // The matched tag takes over only the new data and is marked as updated. Its type and its
    // replaceable flag stay those of this list.
    EXPECT_EQ(title->tagType, 5);
    EXPECT_EQ(title->replaceable, 0);
    EXPECT_EQ(title->updated, 1);
    EXPECT_STREQ(static_cast<char*>(title->tagData), "new title");
    TagNode* artist = static_cast<TagNode*>(list_->prev);
    EXPECT_EQ(artist->replaceable, 1);
    EXPECT_EQ(artist->updated, 1);
    EXPECT_EQ(artist->next, list_);
    EXPECT_EQ(artist->data, nullptr);
    EXPECT_EQ(artist->priority, -1);
    // The merge empties the other list but does not free it. Without this call its block would
    // fail the byte check in TearDown.
    EXPECT_EQ(other->release(), ZORV_OK);
}

TEST_F(TagListTest, AppendedNodeLinksBehindTheLastTag) {
    addText(list_, 4, "first", "1", false);
    // The node comes from the pool because the list takes it over and returns it there when the
    // list is released.
    void* block = ZORV::poolAlloc(sizeof(TagNode), "tests/metadata", __LINE__);
    TagNode* node = new (block) TagNode();
    ASSERT_EQ(node->init(4, "second", const_cast<char*>("2"), 2, ZORV_TAGDATATYPE_STRING), ZORV_OK);
    ASSERT_EQ(list_->addTag(node), ZORV_OK);
    EXPECT_EQ(list_->prev, node);
    EXPECT_EQ(node->next, list_);
    EXPECT_EQ(list_->next->next, node);
    EXPECT_EQ(node->prev, list_->next);
}

TEST_F(TagListTest, BadArgumentsAreRefusedWithoutChange) {
    ZORV_TAG tag;
    EXPECT_EQ(list_->addTag(4, nullptr, const_cast<char*>("x"), 2, 3, false), ZORV_ERR_INVALID_PARAM);
    // Null data is refused here because the length is 2. With length 0, as at the end of this
    // test, it is accepted.
    EXPECT_EQ(list_->addTag(4, "name", nullptr, 2, 3, false), ZORV_ERR_INVALID_PARAM);
    EXPECT_EQ(list_->addTag(nullptr), ZORV_ERR_INVALID_PARAM);
    // The list head is a node too, so it converts to the parameter type and has to be turned away
    // explicitly.
    EXPECT_EQ(list_->addTag(list_), ZORV_ERR_INVALID_PARAM);
    EXPECT_EQ(list_->add(nullptr), ZORV_ERR_INVALID_PARAM);
    EXPECT_EQ(list_->add(list_), ZORV_ERR_INVALID_PARAM);
    EXPECT_EQ(list_->getTag(nullptr, 0, nullptr), ZORV_ERR_INVALID_PARAM);
    // Still not found at position 0, so none of the refused calls added a tag.
    EXPECT_EQ(list_->getTag(nullptr, 0, &tag), ZORV_ERR_TAGNOTFOUND);
    // Empty data is allowed.
    EXPECT_EQ(list_->addTag(4, "empty", nullptr, 0, 7, false), ZORV_OK);
    EXPECT_EQ(fetch("empty", 0).dataLength, 0u);
}

// Out of memory while a tag is made: 40, nothing added, nothing left over.
TEST(TagListMemoryTest, FailedNewTagLeavesNothingBehind) {
    zorvtest::SweepResult sweep = zorvtest::sweepAllocationFailures([](zorvtest::FailingPool& pool, int) {
        Metadata list;
        int rc = addText(&list, 4, "ARTIST", "some text", false);
        int count = -1;
        list.getNumTags(&count, nullptr);
        // One body judges both outcomes: a run in which the pool refused a request must report the
        // memory error and add nothing, and a run without a refusal must add the tag.
        bool ok = pool.failed() ? (rc == ZORV_ERR_MEMORY && count == 0) : (rc == ZORV_OK && count == 1);
        while (!list.isLone()) {
            TagNode* tag = static_cast<TagNode*>(list.next);
            // Unlinking first keeps the ring intact and moves list.next on to the following tag,
            // so the loop ends once the list is alone. The list is on the stack, so its tags are
            // released singly.
            tag->unlink();
            tag->release();
        }
        return ok;
    });
    // This number must change if making a tag ever takes more or fewer allocations.
    EXPECT_EQ(sweep.failingRuns, 3);   // node, name, data
}

// A failed update leaves the tag without data, and the tag then reports a
// length of 0, never the old length for data that is gone.
TEST(TagListMemoryTest, FailedUpdateReportsNoData) {
    zorvtest::FailingPool pool;
    Metadata list;
    ASSERT_EQ(addText(&list, 4, "TITLE", "old", true), ZORV_OK);
    pool.failAt(1);
    EXPECT_EQ(addText(&list, 4, "TITLE", "longer new text", true), ZORV_ERR_MEMORY);
    ZORV_TAG tag;
    // The tag stays in the list after the failed update and can still be fetched successfully, so
    // a reader has to check tagData and not just the return code.
    ASSERT_EQ(list.getTag("TITLE", 0, &tag), ZORV_OK);
    EXPECT_EQ(tag.tagData, nullptr);
    EXPECT_EQ(tag.dataLength, 0u);

    // The tag recovers with the next successful update.
    pool.failAt(0);
    ASSERT_EQ(addText(&list, 4, "TITLE", "again", true), ZORV_OK);
    ASSERT_EQ(list.getTag("TITLE", 0, &tag), ZORV_OK);
    EXPECT_EQ(textOf(tag), "again");
    EXPECT_EQ(tag.dataLength, 6u);
    TagNode* node = static_cast<TagNode*>(list.next);
    node->unlink();
    node->release();
    EXPECT_EQ(pool.bytesInUse(), 0);
}

TEST(TagListMemoryTest, IdenticalUpdateNeitherAllocatesNorFrees) {
    zorvtest::FailingPool pool;
    Metadata list;
    ASSERT_EQ(addText(&list, 4, "TITLE", "same", true), ZORV_OK);
    TagNode* node = static_cast<TagNode*>(list.next);
    void* dataBefore = node->tagData;
    int bytesBefore = pool.bytesInUse();
    pool.failAt(1, true);   // any allocation now would fail the update
    EXPECT_EQ(addText(&list, 4, "TITLE", "same", true), ZORV_OK);
    EXPECT_EQ(pool.requests(), 0);
    // The same pointer and the same byte count together show that the old data was kept, not freed
    // and stored again.
    EXPECT_EQ(node->tagData, dataBefore);
    EXPECT_EQ(pool.bytesInUse(), bytesBefore);
    pool.failAt(0);
    node->unlink();
    node->release();
}

TEST(TagListMemoryTest, ReleaseOfAPoolListReturnsEveryBlock) {
    zorvtest::FailingPool pool;
    Metadata* list = newPoolList();
    ASSERT_NE(list, nullptr);
    // Even steps replace and odd steps append. Step 0 finds nothing to replace and adds a tag,
    // later even steps match that one, and the ten odd steps append, so the list ends with 11 tags
    // of both kinds.
    for (int i = 0; i < 20; i++) addText(list, 4, "name", "value", i % 2 == 0);
    EXPECT_GT(pool.bytesInUse(), 0);
    EXPECT_EQ(list->release(), ZORV_OK);
    // Zero is reached only if the list's own block went back too, since it was taken from this
    // same pool.
    EXPECT_EQ(pool.bytesInUse(), 0);
}

}  // namespace
