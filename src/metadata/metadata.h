// Tags and tag lists: named, typed blocks of data (stream headers, artist and
// title, a CD's table of contents) handed to the host with an updated mark.
#pragma once

#include "base/zorv_base.h"

typedef int ZORV_TAGTYPE;
typedef int ZORV_TAGDATATYPE;

enum {
    // "icy-" headers and interleaved stream tags: ARTIST and TITLE as UTF-8
    // (a title that is not UTF-8 is read as Windows-1252, and its own bytes
    // then come as a "StreamTitle" tag too); StreamUrl; RECONNECTS and
    // RECONNECT_CAUSE of a reconnecting stream.
    ZORV_TAGTYPE_ICY = 4,
    ZORV_TAGTYPE_ICE = 5,        // "ice-" headers
    ZORV_TAGTYPE_CDTOC = 9,      // the CD table of contents
    ZORV_TAGTYPE_HTTP = 10,      // other response headers of a stream: "Content-Type"
    ZORV_TAGDATATYPE_STRING = 3, // text, its NUL counted in the length
    ZORV_TAGDATATYPE_CDTOC = 7,  // the CD table-of-contents record
};

// One tag as the host reads it (written by getTag into the caller's memory).
struct ZORV_TAG {
    ZORV_TAGTYPE tagType;
    ZORV_TAGDATATYPE dataType;
    char* name;
    void* tagData;
    unsigned int dataLength;
    int updated;
};
ZORV_ASSERT_SIZE(ZORV_TAG, 24);
ZORV_ASSERT_OFFSET(ZORV_TAG, tagType, 0);
ZORV_ASSERT_OFFSET(ZORV_TAG, dataType, 4);
ZORV_ASSERT_OFFSET(ZORV_TAG, name, 8);
ZORV_ASSERT_OFFSET(ZORV_TAG, tagData, 12);
ZORV_ASSERT_OFFSET(ZORV_TAG, dataLength, 16);
ZORV_ASSERT_OFFSET(ZORV_TAG, updated, 20);

namespace ZORV {

// One tag. Its name and data are pool copies that the tag owns.
class ZORV_EXPORT TagNode : public LinkedListNode {
public:
    TagNode();
    virtual ~TagNode();

    // Copies the name and `length` bytes of data (a text tag keeps one zero
    // byte more behind them) and sets the updated mark. 0; 36 for a null
    // name, or null bytes with a length; 40 without memory (the tag may then
    // hold a name but no data: release it).
    int init(ZORV_TAGTYPE type, const char* name, void* bytes, unsigned int length, ZORV_TAGDATATYPE dataType);
    // Replaces the data unless it is the same, and sets the updated mark
    // either way. 0; 36 as for init; 40 without memory, the tag then empty
    // (dataLength 0).
    int update(void* bytes, unsigned int length);
    // Frees the name, the data and the node itself, a pool block made by
    // the list; the node must be unlinked. Always 0.
    int release();

    ZORV_TAGTYPE tagType;
    ZORV_TAGDATATYPE dataType;
    char* name;
    void* tagData;
    unsigned int reserved36;
    unsigned int dataLength;
    unsigned char updated;
    unsigned char replaceable;
    unsigned int reserved48;
};
ZORV_ASSERT_SIZE(TagNode, 52);
ZORV_ASSERT_OFFSET(TagNode, tagType, 20);
ZORV_ASSERT_OFFSET(TagNode, dataType, 24);
ZORV_ASSERT_OFFSET(TagNode, name, 28);
ZORV_ASSERT_OFFSET(TagNode, tagData, 32);
ZORV_ASSERT_OFFSET(TagNode, reserved36, 36);
ZORV_ASSERT_OFFSET(TagNode, dataLength, 40);
ZORV_ASSERT_OFFSET(TagNode, updated, 44);
ZORV_ASSERT_OFFSET(TagNode, replaceable, 45);
ZORV_ASSERT_OFFSET(TagNode, reserved48, 48);

// The head of a circular list of tags; its own tag fields are never used.
//
// Threads: a list has no lock of its own. A file's list is changed by its
// reader, or for a double-buffered stream by its file thread, which holds
// the file layer's tag lock around each change; File::copyTags copies the
// new tags into the host's own list under the same lock. Different lists may
// be used on different threads at the same time.
class ZORV_EXPORT Metadata : public TagNode {
public:
    Metadata() {}

    // Adds a new tag at the end, or with replaceExisting updates the data of
    // the tag of the same type and name (both then stay replaceable, so that
    // add() replaces them too). 0; 36 for a null name, or null bytes with a
    // length; 40 without memory (the list is unchanged).
    int addTag(ZORV_TAGTYPE type, const char* name, void* bytes, unsigned int length,
               ZORV_TAGDATATYPE dataType, bool replaceExisting);
    // Links a tag made elsewhere at the end; the list owns it from then on.
    // 36 for null or the list itself.
    int addTag(TagNode* node);
    // Moves every tag of `other` to the end of this list; a replaceable tag
    // updates the one of its name here instead. `other` is left empty. 0; 36
    // for null or the list itself.
    int add(Metadata* other);
    // Counts the tags and those whose updated mark is set (either pointer may
    // be null). Always 0.
    int getNumTags(int* numTags, int* numUpdated);
    // Finds the index-th tag (from 0) with this name, any name when `name` is
    // null; index -1 finds the first tag whose updated mark is set. Copies
    // its fields into *tag, the name and data pointing into the list (valid
    // until the tag is updated or the list released), and clears the tag's
    // updated mark. 0; 67 when there is no such tag (*tag untouched); 36 for
    // a null tag.
    int getTag(const char* name, int index, ZORV_TAG* tag);
    // Frees every tag and then the list itself, which must be a pool block
    // (an embedded list ends its tags with release of each instead).
    // Always 0.
    int release();
};
ZORV_ASSERT_SIZE(Metadata, 52);

}  // namespace ZORV
