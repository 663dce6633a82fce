// Reads a file to its end in pieces, as the tests of every layer do.
#pragma once

#include <vector>

#include "file/file.h"

namespace zorvtest {

// Reads `piece` bytes at a time and returns every byte that came. Stops at
// the first result other than 0 (21 at the end, or a failure), which goes to
// *result, and also at a read that succeeds with no byte at all (*result then
// 0): repeating it would never end, and a caller that expects 21 sees the
// fault instead of hanging.
std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result);

}  // namespace zorvtest
