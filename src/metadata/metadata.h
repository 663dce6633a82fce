// Tags and tag lists: named, typed blocks of data (stream headers, artist and
// title, a CD's table of contents) handed to the host with an updated mark.
#pragma once

#include "base/zorv_base.h"

typedef int ZORV_TAGTYPE;
typedef int ZORV_TAGDATATYPE;

enum {
    ZORV_TAGTYPE_ICY = 4,        // "icy-" headers and interleaved stream tags
    ZORV_TAGTYPE_ICE = 5,        // "ice-" headers
    ZORV_TAGTYPE_CDTOC = 9,      // the CD table of contents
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

class ZORV_EXPORT TagNode : public LinkedListNode {
public:
    TagNode();
    virtual ~TagNode();

    int init(ZORV_TAGTYPE type, const char* name, void* bytes, unsigned int length, ZORV_TAGDATATYPE dataType);
    int update(void* bytes, unsigned int length);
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
class ZORV_EXPORT Metadata : public TagNode {
public:
    Metadata() {}

    int addTag(ZORV_TAGTYPE type, const char* name, void* bytes, unsigned int length,
               ZORV_TAGDATATYPE dataType, bool replaceExisting);
    int addTag(TagNode* node);
    int add(Metadata* other);
    int getNumTags(int* numTags, int* numUpdated);
    int getTag(const char* name, int index, ZORV_TAG* tag);
    int release();
};
ZORV_ASSERT_SIZE(Metadata, 52);

}  // namespace ZORV
