# The cd cases run the tool on the simulated drive; the tests themselves
# never touch a drive, so only the tool's runs preload it.
include(${CMAKE_SOURCE_DIR}/tests/support/cd_sim/cd_sim.cmake)
zorv_use_cd_sim(test_tool)
target_compile_definitions(test_tool PRIVATE ZORV_LIBRARY_PATH="$<TARGET_FILE:zorvaiff>")
