// Writes the bundled demonstration sample (samples/chord.aiff) with the
// project's own fixture writer: make_aiff_sample OUT.aiff
#include <cstdio>

#include "aiff_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_aiff_sample OUT.aiff\n");
        return 2;
    }
    if (!zorvtest::aiff::demoSample().write(argv[1])) {
        fprintf(stderr, "make_aiff_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
