// A small shared library loaded at run time by the OS layer tests.
extern "C" __attribute__((visibility("default"))) int zorvtest_answer() { return 42; }
