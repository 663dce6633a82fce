// Small utilities shared by the file tests: a private temporary directory and
// reading a file to its end in pieces.
#pragma once

#include <string>
#include <vector>

#include "file/file.h"
#include "temp_dir.h"

namespace filetest {

using TempDir = zorvtest::TempDir;

// Reads `piece` bytes at a time until a read returns anything but 0; that
// result goes to *result.
std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result);

}  // namespace filetest
