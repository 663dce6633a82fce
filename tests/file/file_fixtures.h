// Small utilities shared by the file tests: a private temporary directory and
// reading a file to its end in pieces.
#pragma once

#include <string>
#include <vector>

#include "file/file.h"

namespace filetest {

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes the bytes to a file in the directory and returns its path.
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const;

private:
    std::string path_;
};

// Reads `piece` bytes at a time until a read returns anything but 0; that
// result goes to *result.
std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result);

}  // namespace filetest
