# `cmake --install BUILD --prefix DIR` lays out:
#   lib/libzorvaiff.so.1.1.0 (+ .so.1, .so links)   the library, SONAME libzorvaiff.so.1
#   include/zorvaiff/zorvaiff.h and its subsystem folders
#   lib/pkgconfig/zorvaiff.pc                       pkg-config --cflags --libs zorvaiff
#   lib/cmake/ZORVAiff/                             find_package(ZORVAiff) -> ZORVAiff::zorvaiff
#   bin/zorv                                        the command-line tool
#   share/man/man1/zorv.1                           its manual page
#   share/bash-completion/completions/zorv          its bash completion
include(CMakePackageConfigHelpers)

set(ZORV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZORVAiff)

install(TARGETS zorvaiff EXPORT ZORVAiffTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Locks, the file layer's private record, race-check annotations, invariant checks, the TLS layer under the
# sockets, the tunnel, the protocol pieces of the streams, the OS layer's
# seam, the processor probe and the pool's inner pieces are the library's
# own; every other header declares something the library exports.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvaiff
  FILES_MATCHING PATTERN "*.h"
  PATTERN "os_lock.h" EXCLUDE
  PATTERN "file_state.h" EXCLUDE
  PATTERN "thread_checker.h" EXCLUDE
  PATTERN "debug_check.h" EXCLUDE
  PATTERN "os_tls.h" EXCLUDE
  PATTERN "os_tls_library.h" EXCLUDE
  PATTERN "os_calls.h" EXCLUDE
  PATTERN "os_tunnel.h" EXCLUDE
  PATTERN "net/input.h" EXCLUDE
  PATTERN "net/head.h" EXCLUDE
  PATTERN "net/body.h" EXCLUDE
  PATTERN "net/location.h" EXCLUDE
  PATTERN "net/request.h" EXCLUDE
  PATTERN "cpu_features.h" EXCLUDE
  PATTERN "block_bitmap.h" EXCLUDE
  PATTERN "pool_blocks.h" EXCLUDE
  PATTERN "pool_callback.h" EXCLUDE
  PATTERN "pool_counters.h" EXCLUDE
  PATTERN "run_bounds.h" EXCLUDE)

# The tool finds the library next to it, in ../lib, wherever the prefix is moved.
file(RELATIVE_PATH ZORV_TOOL_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(zorv PROPERTIES INSTALL_RPATH "$ORIGIN/${ZORV_TOOL_TO_LIB}")
install(TARGETS zorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT ZORVAiffTargets NAMESPACE ZORVAiff:: DESTINATION ${ZORV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/ZORVAiffConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ZORVAiffConfig.cmake
  INSTALL_DESTINATION ${ZORV_CMAKE_PACKAGE_DIR})
# The version file compares versions only; the package file itself refuses a
# consumer whose pointers are not 4 bytes, saying what to add.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZORVAiffConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/package/ZORVAiffConfig.cmake
  ${PROJECT_BINARY_DIR}/package/ZORVAiffConfigVersion.cmake
  DESTINATION ${ZORV_CMAKE_PACKAGE_DIR})

file(RELATIVE_PATH ZORV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/zorvaiff.pc.in ${PROJECT_BINARY_DIR}/package/zorvaiff.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zorvaiff.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page, made from the tool's reference (which the help test holds
# to the tool's own help), and the bash completion file.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(ZORV_MAN_PAGE ${PROJECT_BINARY_DIR}/man/zorv.1)
  add_custom_command(OUTPUT ${ZORV_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/zorv/share/make-man.py
            ${PROJECT_SOURCE_DIR}/docs/zorv-tool.md ${PROJECT_VERSION} ${ZORV_MAN_PAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/zorv/share/make-man.py ${PROJECT_SOURCE_DIR}/docs/zorv-tool.md
    COMMENT "Writing the manual page zorv.1")
  add_custom_target(zorv_man ALL DEPENDS ${ZORV_MAN_PAGE})
  install(FILES ${ZORV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "no Python 3 interpreter: the manual page zorv.1 is not made")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/zorv/share/zorv-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zorv)
