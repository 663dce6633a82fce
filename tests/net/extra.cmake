# The playlist reader is made of pure functions inside the library (not
# exported): its source is compiled into the test program as well.
target_sources(test_net PRIVATE ${CMAKE_SOURCE_DIR}/src/net/playlist.cpp)

# A program that loads the library with dlopen and leaves a lookup stuck,
# then exits or closes the library (lookup_exit_test.cpp). It must not link
# the library itself, or closing it would unmap nothing.
add_executable(zorvtest_stuck_lookup ${CMAKE_CURRENT_LIST_DIR}/helper/stuck_lookup.cpp)
target_include_directories(zorvtest_stuck_lookup PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zorvtest_stuck_lookup PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(test_net zorvtest_stuck_lookup zorvaiff)
target_compile_definitions(test_net PRIVATE
  ZORV_TEST_STUCK_LOOKUP="$<TARGET_FILE:zorvtest_stuck_lookup>"
  ZORV_TEST_LIBRARY="$<TARGET_FILE:zorvaiff>")
target_sources(test_net PRIVATE ${CMAKE_SOURCE_DIR}/src/net/media_type.cpp)
