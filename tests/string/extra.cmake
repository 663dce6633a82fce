# The title decoder is a pure function inside the library (not exported): its
# source is compiled into the test program as well.
target_sources(test_string PRIVATE ${CMAKE_SOURCE_DIR}/src/string/title_text.cpp)
