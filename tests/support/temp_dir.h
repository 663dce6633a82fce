// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <string>
#include <vector>

namespace zorvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes the bytes to a file in the directory and returns its path.
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const;

private:
    std::string path_;
};

}  // namespace zorvtest
