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
