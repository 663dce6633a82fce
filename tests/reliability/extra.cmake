# The hostile-drive tests and the CD sweeps run on the simulated drive.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
zorv_use_cd_sim(test_reliability TESTS)
