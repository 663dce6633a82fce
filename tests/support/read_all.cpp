/*
 * Appends each piece to one growing vector, keeping the order in which the reads delivered them.
 */
#include "read_all.h"

namespace zorvtest {

std::vector<unsigned char> readAll(ZORV::File& file, unsigned int piece, int* result) {
    std::vector<unsigned char> all;
    std::vector<unsigned char> chunk(piece);
    for (;;) {
        unsigned int got = 0;
        *result = file.read(chunk.data(), 1, piece, &got);
        if (*result != ZORV_OK && *result != ZORV_ERR_FILE_EOF) return all;
        // Runs for the end result too, because a read may report it with final bytes.
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
        if (*result != ZORV_OK || got == 0) return all;
    }
}

}  // namespace zorvtest
