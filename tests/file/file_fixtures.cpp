/*
 * Gives a test its own directory, removed with everything in it by the destructor, and drains a
 * file by repeated reads. Paths returned by write are good only while their TempDir lives.
 */
#include "file_fixtures.h"

#include <cstdlib>
#include <fstream>

namespace filetest {

TempDir::TempDir() {
    char pattern[] = "/tmp/zorv-file-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
    // The fallback when mkdtemp fails; the shared directory must not be deleted.
    if (path_ == "/tmp") return;
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
        // Leaving a directory behind in /tmp is harmless.
    }
}

std::string TempDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result) {
    std::vector<unsigned char> all;
    std::vector<unsigned char> chunk(piece);
    for (;;) {
        unsigned int got = 0;
        *result = file.read(chunk.data(), 1, piece, &got);
        // End of file may come with a last short piece, which is kept; any other failure drops its
        // piece.
        if (*result != ZORV_OK && *result != ZORV_ERR_FILE_EOF) return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
        if (*result != ZORV_OK) return all;
    }
}

}  // namespace filetest
