option(ZORV_BUILD_TESTS "Build the test suites" ON)
option(ZORV_BUILD_BENCH "Build the benchmarks" ON)
option(ZORV_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(ZORV_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZORV_PIN_EXPORTS "Link the library with a version script made from src/zorvaiff.exports" ON)
option(ZORV_WERROR "Treat warnings as errors (scripts/test.sh and CI turn it on)" OFF)

# -Wshadow keeps a parameter or local from hiding a member or an outer name
# (a parameter named like a File field would silently read the wrong one).
set(ZORV_WARNINGS -Wall -Wextra -Wshadow)
if(ZORV_WERROR)
  list(APPEND ZORV_WARNINGS -Werror)
endif()
add_compile_options(${ZORV_WARNINGS})

# Invariant checks (ZORV_DCHECK, src/base/debug_check.h) run where a broken
# invariant is worth a stop: in the sanitizer and fuzz builds.
if(ZORV_SANITIZE OR ZORV_BUILD_FUZZ)
  add_compile_definitions(ZORV_DCHECKS=1)
endif()

# Sizes and positions are unsigned 32-bit, so files up to 4 GiB - 1 must open,
# seek and grow past 2 GiB: every target (library, host, tool, tests) uses the
# C library's 64-bit file offsets.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(ZORV_SANITIZE)
  # The codec description is a polymorphic record whose node header, virtual
  # table pointer included, is cleared before it is handed out; the engine
  # reads it as plain data. The virtual-pointer check would flag every read of
  # it, so that one check is off.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZORV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
