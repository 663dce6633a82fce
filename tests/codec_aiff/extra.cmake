# The program that writes the bundled sample with the fixture writer.
add_executable(make_aiff_sample ${CMAKE_CURRENT_LIST_DIR}/sample_maker/make_sample.cpp)
target_link_libraries(make_aiff_sample PRIVATE zorvtestsupport)
