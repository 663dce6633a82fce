# The simulated CD drive, built twice from one source:
#   zorvcdsim        a library preloaded into the zorv tool when a test or the
#                    install test runs the tool as a separate program. Built
#                    without sanitizers so that it can be preloaded ahead of
#                    their runtime.
#   zorvcdsim_table  linked into the test programs and the jitter benchmark,
#                    which put it into the OS layer's table of calls
#                    (zorv_cdsim_install): nothing is preloaded, and a test
#                    program runs directly, under a debugger too.
include_guard(GLOBAL)

add_library(zorvcdsim SHARED ${CMAKE_CURRENT_LIST_DIR}/cd_sim.cpp)
target_include_directories(zorvcdsim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zorvcdsim PRIVATE ZORV_CDSIM_PRELOAD=1)
# It defines both the 32-bit-offset and the 64-bit-offset calls it answers
# (open and open64, readdir and readdir64), so it is built without the
# large-file renaming that the rest of the project uses.
target_compile_options(zorvcdsim PRIVATE -fno-sanitize=all -fvisibility=hidden -U_FILE_OFFSET_BITS)
target_link_options(zorvcdsim PRIVATE -fno-sanitize=all)
target_link_libraries(zorvcdsim PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

add_library(zorvcdsim_table STATIC ${CMAKE_CURRENT_LIST_DIR}/cd_sim.cpp)
target_include_directories(zorvcdsim_table PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zorvcdsim_table PRIVATE -U_FILE_OFFSET_BITS)
target_link_libraries(zorvcdsim_table PUBLIC zorvaiff Threads::Threads ${CMAKE_DL_LIBS})

# Lets `target` run the zorv tool on the preloaded drive: the preload
# library's path as ZORV_CDSIM_PATH.
function(zorv_use_cd_sim target)
  add_dependencies(${target} zorvcdsim)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/cd_sim)
  target_compile_definitions(${target} PRIVATE ZORV_CDSIM_PATH="$<TARGET_FILE:zorvcdsim>")
endfunction()
