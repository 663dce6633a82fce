// Reads a file to its end: the library's files in pieces, as the tests of
// every layer do, and files on disk whole.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file/file.h"

namespace zorvtest {

// Reads `piece` bytes at a time and returns every byte that came. Stops at
// the first result other than 0 (21 at the end, or a failure), which goes to
// *result, and also at a read that succeeds with no byte at all (*result then
// 0): repeating it would never end, and a caller that expects 21 sees the
// fault instead of hanging.
std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result);

// Every byte of the file at `path` on disk, in any byte container
// (std::string by default, or a vector of bytes); empty when it cannot be read.
template <typename Bytes = std::string>
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorvtest
