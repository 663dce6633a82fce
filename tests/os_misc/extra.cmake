# A shared library for the run-time loading tests, and the path of a private
# copy of the plug-in library so that a test sees its state right after load.
add_library(zorvtest_answer SHARED ${CMAKE_CURRENT_LIST_DIR}/helper/answer.cpp)
add_dependencies(test_os_misc zorvtest_answer)
target_compile_definitions(test_os_misc PRIVATE
  ZORV_TEST_ANSWER_LIB="$<TARGET_FILE:zorvtest_answer>"
  ZORV_TEST_PLUGIN_LIB="$<TARGET_FILE:zorvaiff>")
