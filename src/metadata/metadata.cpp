// Tags and tag lists. A list is a circular doubly linked list headed by a
// Metadata node; every tag owns a pool copy of its name and of its data.
#include "metadata/metadata.h"

#include <new>

#include "memory/memory.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

const char kSource[] = "src/metadata";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kDataTakenLine = 48;
const int kNameFreedLine = 86;
const int kDataFreedLine = 94;
const int kNodeFreedLine = 98;
const int kOldDataFreedLine = 136;
const int kNewDataTakenLine = 140;
const int kListFreedLine = 182;
const int kNodeTakenLine = 491;

// The pool takes sizes as signed ints; anything larger reads as out of memory.
const unsigned int kLargestBlock = 0x7FFFFFF0u;

// A null on either side counts as no match, so a tag without a name is never found, not even by a
// null name.
bool namesEqual(const TagNode* tag, const char* name) {
    return tag->name && name && ZORV_strcmp(tag->name, name) == 0;
}

// On an empty list next is the head itself, so the result must be compared with the list before it
// is used as a tag.
TagNode* firstTag(Metadata* list) { return static_cast<TagNode*>(list->next); }

TagNode* nextTag(TagNode* tag) { return static_cast<TagNode*>(tag->next); }

bool sameBytes(const void* a, const void* b, unsigned int length) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    for (unsigned int i = 0; i < length; i++) {
        if (pa[i] != pb[i]) return false;
    }
    return true;
}

void copyBytes(void* dest, const void* src, unsigned int length) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    for (unsigned int i = 0; i < length; i++) d[i] = s[i];
}

}  // namespace

TagNode::TagNode()
    : tagType(0), dataType(0), name(nullptr), tagData(nullptr), reserved36(0), dataLength(0), updated(1),
      replaceable(0), reserved48(0) {}

TagNode::~TagNode() {}

// Copies name and data into pool blocks. A failure can leave the name already taken; the caller
// then calls release, which copes with the half-built node.
int TagNode::init(ZORV_TAGTYPE type, const char* tagName, void* bytes, unsigned int length,
                  ZORV_TAGDATATYPE newDataType) {
    if (!tagName || (!bytes && length != 0)) return ZORV_ERR_INVALID_PARAM;
    name = ZORV_strdup(tagName);
    if (!name) return ZORV_ERR_MEMORY;
    // Text keeps one zero byte behind its data, so that it always reads as
    // terminated even when the adder's length did not count a NUL.
    unsigned int extra = newDataType == ZORV_TAGDATATYPE_STRING ? 1u : 0u;
    // Subtracting from the limit avoids the wrap that length + extra could have. Text of
    // 0x7FFFFFF0 bytes is refused, since its limit drops to 0x7FFFFFEF.
    if (length > kLargestBlock - extra) return ZORV_ERR_MEMORY;
    tagData = poolCalloc(static_cast<int>(length + extra), kSource, kDataTakenLine);
    if (!tagData) return ZORV_ERR_MEMORY;
    copyBytes(tagData, bytes, length);
    // The extra byte is not counted: text of 5 bytes sits in a 6-byte block, yet dataLength is 5.
    dataLength = length;
    tagType = type;
    dataType = newDataType;
    updated = 1;
    replaceable = 0;
    reserved48 = 0;
    return ZORV_OK;
}

// Replaces the data, or only marks the tag updated when the bytes are the same. The old block is
// freed before the new bytes are copied, so changed data must not be passed from inside tagData.
int TagNode::update(void* bytes, unsigned int length) {
    if (!bytes && length != 0) return ZORV_ERR_INVALID_PARAM;
    if (length == dataLength && (length == 0 || (tagData && sameBytes(bytes, tagData, length)))) {
        updated = 1;
        return ZORV_OK;
    }
    poolFree(tagData, kSource, kOldDataFreedLine);
    tagData = nullptr;
    // Without a block the tag has no data, and says so with a length of 0.
    dataLength = 0;
    // The old data is already gone here, so a refused length leaves the tag in its list with null
    // data and length 0.
    if (length > kLargestBlock) return ZORV_ERR_MEMORY;
    tagData = poolAlloc(static_cast<int>(length), kSource, kNewDataTakenLine);
    if (!tagData) return ZORV_ERR_MEMORY;
    copyBytes(tagData, bytes, length);
    dataLength = length;
    updated = 1;
    return ZORV_OK;
}

// Frees everything the tag owns and then the tag itself, which must therefore be a pool block. The
// callers here pass only nodes that are in no list.
int TagNode::release() {
    poolFree(name, kSource, kNameFreedLine);
    name = nullptr;
    poolFree(tagData, kSource, kDataFreedLine);
    tagData = nullptr;
    // The node was built by placement new in a pool block, so the destructor is run by hand and
    // the memory goes back to the pool, not through delete.
    this->~TagNode();
    poolFree(this, kSource, kNodeFreedLine);
    return ZORV_OK;
}

// With replaceExisting, the first tag of the same type and name gets the new data and keeps its
// place. Otherwise a new tag is appended, even if the name is already present.
int Metadata::addTag(ZORV_TAGTYPE type, const char* tagName, void* bytes, unsigned int length,
                     ZORV_TAGDATATYPE newDataType, bool replaceExisting) {
    if (!tagName || (!bytes && length != 0)) return ZORV_ERR_INVALID_PARAM;
    if (replaceExisting) {
        for (TagNode* tag = firstTag(this); tag != this; tag = nextTag(tag)) {
            if (tag->tagType == type && namesEqual(tag, tagName)) {
                tag->replaceable = 1;
                return tag->update(bytes, length);
            }
        }
    }
    void* block = poolAlloc(sizeof(TagNode), kSource, kNodeTakenLine);
    if (!block) return ZORV_ERR_MEMORY;
    TagNode* node = new (block) TagNode();
    // The arguments were checked above, so init can fail only for lack of memory, and one error
    // code covers it.
    if (node->init(type, tagName, bytes, length, newDataType) != ZORV_OK) {
        node->release();
        return ZORV_ERR_MEMORY;
    }
    addTag(node);
    // Set after init, which clears the flag. It later tells add to merge this tag instead of
    // appending it.
    if (replaceExisting) node->replaceable = 1;
    return ZORV_OK;
}

// The list is circular, so inserting before the head appends at the end. The list then owns the
// node and frees it in release.
int Metadata::addTag(TagNode* node) {
    if (!node || node == this) return ZORV_ERR_INVALID_PARAM;
    node->insertBefore(this);
    return ZORV_OK;
}

// Moves every tag out of the other list, which ends up empty but is not itself released. Each pass
// unlinks one node, so the loop ends.
int Metadata::add(Metadata* other) {
    if (!other || other == this) return ZORV_ERR_INVALID_PARAM;
    while (other->next != other) {
        TagNode* moved = firstTag(other);
        moved->unlink();
        if (!moved->replaceable) {
            addTag(moved);
            continue;
        }
        TagNode* existing = nullptr;
        for (TagNode* tag = firstTag(this); tag != this; tag = nextTag(tag)) {
            // Matching is by name alone here, while addTag also compares the type.
            if (namesEqual(tag, moved->name)) {
                existing = tag;
                break;
            }
        }
        if (existing) {
            // update copies the bytes, so the moved tag may be released only afterwards.
            existing->update(moved->tagData, moved->dataLength);
            moved->release();
        } else {
            addTag(moved);
        }
    }
    return ZORV_OK;
}

int Metadata::getNumTags(int* numTags, int* numUpdated) {
    int count = 0;
    int updatedCount = 0;
    for (TagNode* tag = firstTag(this); tag != this; tag = nextTag(tag)) {
        count++;
        if (tag->updated) updatedCount++;
    }
    if (numTags) *numTags = count;
    if (numUpdated) *numUpdated = updatedCount;
    return ZORV_OK;
}

// A null name matches every tag. A negative index picks the first updated match, and as reading
// clears that flag, repeated calls walk through the fresh tags. The pointers handed out still
// belong to the tag and last until it is updated or released.
int Metadata::getTag(const char* tagName, int index, ZORV_TAG* out) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    TagNode* found = nullptr;
    int position = 0;
    for (TagNode* tag = firstTag(this); tag != this && !found; tag = nextTag(tag)) {
        if (tagName && !namesEqual(tag, tagName)) continue;
        if (index < 0) {
            // Only matching tags advance position: in a list A, B, A, asking for name A with index
            // 1 skips B and returns the third tag.
            if (tag->updated) found = tag;
        } else if (position++ == index) {
            found = tag;
        }
    }
    if (!found) return ZORV_ERR_TAGNOTFOUND;
    out->tagType = found->tagType;
    out->dataType = found->dataType;
    out->name = found->name;
    out->tagData = found->tagData;
    out->dataLength = found->dataLength;
    out->updated = found->updated ? 1 : 0;
    // Cleared after the copy above, so the caller still sees whether the tag was new.
    found->updated = 0;
    return ZORV_OK;
}

int Metadata::release() {
    while (next != this) {
        TagNode* tag = firstTag(this);
        // Unlinking first moves next on to the following tag, so the loop never reads a freed
        // node.
        tag->unlink();
        tag->release();
    }
    this->~Metadata();
    poolFree(this, kSource, kListFreedLine);
    return ZORV_OK;
}

}  // namespace ZORV
