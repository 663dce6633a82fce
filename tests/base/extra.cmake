# The processor probe is compiled into the test as well, to be compared with
# the compiler's own answer.
target_sources(test_base PRIVATE ${CMAKE_SOURCE_DIR}/src/base/cpu_features.cpp)
