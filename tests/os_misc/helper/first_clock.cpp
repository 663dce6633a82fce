// Prints the library's millisecond clock at its first reading in a fresh
// process, and again after a 50 ms sleep.
#include <cstdio>

#include "os_misc/os_misc.h"

int main() {
    unsigned int first = 0, second = 0;
    ZORV_Time_Get(&first);
    ZORV_Time_Sleep(50);
    ZORV_Time_Get(&second);
    std::printf("%u %u\n", first, second);
    return 0;
}
