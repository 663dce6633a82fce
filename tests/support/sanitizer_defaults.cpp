// Linked into every test program directly (a static library would drop it,
// since nothing refers to it).
#include "sanitizer_defaults.inc"
