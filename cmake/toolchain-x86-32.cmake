# The product exists only as a 32-bit x86 library: the records it shares with
# the engine have 4-byte pointers. -m32 rides on the compiler itself (its first
# argument on every compile and link line), so flags given on the command line
# (-DCMAKE_CXX_FLAGS=..., CXXFLAGS) add to it instead of replacing it, and the
# compiler checks and library look-ups already see the 32-bit target. Works for
# gcc and clang alike (-DCMAKE_CXX_COMPILER=clang++ or CXX=clang++).
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_ARG1 -m32)
endforeach()
# pkg-config answers for the build machine's own architecture unless told
# otherwise; packages found through it (OpenSSL) must be the 32-bit ones.
if(EXISTS /usr/lib/i386-linux-gnu/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
