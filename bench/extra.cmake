# The CD jitter benchmark reads from the simulated drive.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
zorv_use_cd_sim(bench_cdda_jitter)
