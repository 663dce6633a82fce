# The tool cases run zorv on the preloaded simulated drive.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
zorv_use_cd_sim(test_file_cdda)
