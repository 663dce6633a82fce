# The simulated CD drive, a library preloaded into the CD tests, the CD tool
# runs and the jitter benchmark. It is built without sanitizers so that it can
# be preloaded ahead of their runtime.
include_guard(GLOBAL)

add_library(zorvcdsim SHARED ${CMAKE_CURRENT_LIST_DIR}/cd_sim.cpp)
target_include_directories(zorvcdsim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# It defines both the 32-bit-offset and the 64-bit-offset calls it answers
# (open and open64, readdir and readdir64), so it is built without the
# large-file renaming that the rest of the project uses.
target_compile_options(zorvcdsim PRIVATE -fno-sanitize=all -fvisibility=hidden -U_FILE_OFFSET_BITS)
target_link_options(zorvcdsim PRIVATE -fno-sanitize=all)
target_link_libraries(zorvcdsim PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

# Lets `target` reach the simulator: its path as ZORV_CDSIM_PATH, and for a
# test program every test it lists runs with the simulator preloaded.
function(zorv_use_cd_sim target)
  add_dependencies(${target} zorvcdsim)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/cd_sim)
  target_compile_definitions(${target} PRIVATE ZORV_CDSIM_PATH="$<TARGET_FILE:zorvcdsim>")
  if(ARGN STREQUAL "TESTS")
    # The tests are listed only at build time; a CTest include file run after
    # the listing gives them their environment.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_cd_sim_env.cmake)
    file(GENERATE OUTPUT ${script} CONTENT
"if(DEFINED ${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES
    ENVIRONMENT \"LD_PRELOAD=$<TARGET_FILE:zorvcdsim>\"
    ENVIRONMENT_MODIFICATION \"ASAN_OPTIONS=string_append::verify_asan_link_order=0\")
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
