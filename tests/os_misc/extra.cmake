# Helpers for the OS layer tests: a shared library for the run-time loading
# tests, and a program that reads the clock in a fresh process.
add_library(zorvtest_answer SHARED ${CMAKE_CURRENT_LIST_DIR}/helper/answer.cpp)
add_executable(zorvtest_first_clock ${CMAKE_CURRENT_LIST_DIR}/helper/first_clock.cpp)
target_link_libraries(zorvtest_first_clock PRIVATE zorvaiff)
add_dependencies(test_os_misc zorvtest_answer zorvtest_first_clock)
target_compile_definitions(test_os_misc PRIVATE
  ZORV_TEST_ANSWER_LIB="$<TARGET_FILE:zorvtest_answer>"
  ZORV_TEST_FIRST_CLOCK="$<TARGET_FILE:zorvtest_first_clock>")
