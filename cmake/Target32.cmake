# 32-bit x86 by default; every target, test and tool is built the same way.
set(ZORV_ARCH_FLAGS "-m32" CACHE STRING "Architecture flags (the product is 32-bit x86 only)")
set(CMAKE_C_FLAGS_INIT "${ZORV_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZORV_ARCH_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZORV_ARCH_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZORV_ARCH_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZORV_ARCH_FLAGS}")
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
# pkg-config answers for the build machine's own architecture unless told
# otherwise; packages found through it (OpenSSL) must be the 32-bit ones.
if(ZORV_ARCH_FLAGS STREQUAL "-m32" AND EXISTS /usr/lib/i386-linux-gnu/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
