# The CD cases read the simulated drive, preloaded into every test.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
zorv_use_cd_sim(test_doublebuffer TESTS)
