# The CD jitter benchmark reads from the simulated drive, linked in.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
target_link_libraries(bench_cdda_jitter PRIVATE zorvcdsim_table)

# The AIFF decode benchmarks measure against libsndfile (the 32-bit library).
find_library(ZORV_SNDFILE_LIBRARY sndfile)
find_path(ZORV_SNDFILE_INCLUDE sndfile.h)
foreach(bench bench_aiff_decode bench_aiff_coded bench_aiff_pcm_floor)
  if(TARGET ${bench} AND ZORV_SNDFILE_LIBRARY AND ZORV_SNDFILE_INCLUDE)
    target_include_directories(${bench} PRIVATE ${ZORV_SNDFILE_INCLUDE})
    target_link_libraries(${bench} PRIVATE ${ZORV_SNDFILE_LIBRARY})
    target_compile_definitions(${bench} PRIVATE ZORV_HAVE_SNDFILE=1)
  endif()
endforeach()

# The tool benchmark runs the built zorv as its own process.
if(TARGET bench_zorv_tool)
  target_compile_definitions(bench_zorv_tool PRIVATE ZORV_TOOL_PATH="$<TARGET_FILE:zorv>")
  add_dependencies(bench_zorv_tool zorv)
endif()

# The https stream benchmark runs the project's TLS test server (OpenSSL) in
# front of the loopback server; the library itself still loads OpenSSL at
# run time.
if(TARGET bench_net_stream_tls)
  find_package(OpenSSL 3.0 REQUIRED)
  target_sources(bench_net_stream_tls PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tls_test_server.cpp)
  target_include_directories(bench_net_stream_tls PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(bench_net_stream_tls PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

# The load benchmark times a small C loader on the library and on a C shared
# library that exports the same entry point and nothing else.
if(TARGET bench_library_load)
  add_library(zorvbench_reference_entry SHARED ${CMAKE_CURRENT_SOURCE_DIR}/load/reference_entry.c)
  set_target_properties(zorvbench_reference_entry PROPERTIES C_VISIBILITY_PRESET hidden)
  add_executable(zorvbench_loader ${CMAKE_CURRENT_SOURCE_DIR}/load/loader.c)
  target_link_libraries(zorvbench_loader PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(bench_library_load zorvbench_reference_entry zorvbench_loader zorvaiff)
  target_compile_definitions(bench_library_load PRIVATE
    ZORV_BENCH_LOADER="$<TARGET_FILE:zorvbench_loader>"
    ZORV_BENCH_LIBRARY="$<TARGET_FILE:zorvaiff>"
    ZORV_BENCH_REFERENCE="$<TARGET_FILE:zorvbench_reference_entry>")
endif()
