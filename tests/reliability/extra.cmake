# The loopback name server of the socket tests keeps the lookup of a host
# that does not exist (a redirect to a .invalid name) on this machine.
target_sources(test_reliability PRIVATE ${CMAKE_SOURCE_DIR}/tests/net/loopback.cpp
  ${CMAKE_SOURCE_DIR}/tests/net/lookup_seam.cpp)
target_include_directories(test_reliability PRIVATE ${CMAKE_SOURCE_DIR}/tests/net)
