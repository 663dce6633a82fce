// Stream titles as UTF-8. Stations send their titles in whatever encoding
// their source software used: mostly UTF-8, often Latin-1 or its superset
// Windows-1252. A title that is valid UTF-8 is kept as it is; any other is
// read as Windows-1252, which gives every byte a meaning, so that the host
// always receives text it can show.
#pragma once

#include <stddef.h>

#include "base/zorv_base.h"

namespace ZORV {

// Bytes enough for the UTF-8 form of `length` bytes of title text and its
// terminator: no byte of Windows-1252 takes more than three.
inline size_t titleTextCapacity(size_t length) { return length * 3 + 1; }

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogate halves, nothing above U+10FFFF.
ZORV_LOCAL bool isValidUtf8(const unsigned char* text, size_t length);

// Writes the title as UTF-8 into `out` and terminates it: valid UTF-8 is
// copied unchanged, anything else is decoded byte by byte as Windows-1252
// (its five unassigned bytes 81, 8D, 8F, 90 and 9D become the C1 controls of
// the same number). Returns the bytes written, the terminator not counted.
// With less room than titleTextCapacity(length) the text is cut after the
// last character that fits whole; a capacity of 0 writes nothing.
ZORV_LOCAL size_t titleTextToUtf8(const char* text, size_t length, char* out, size_t capacity);

}  // namespace ZORV
