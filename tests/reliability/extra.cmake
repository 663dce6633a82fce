# The loopback name server (tests/support/loopback_name_server.cpp) keeps the
# lookup of a host that does not exist (a redirect to a .invalid name) on this
# machine; it steers lookups through the lookup seam of the socket tests.
target_sources(test_reliability PRIVATE ${CMAKE_SOURCE_DIR}/tests/net/lookup_seam.cpp)
target_include_directories(test_reliability PRIVATE ${CMAKE_SOURCE_DIR}/tests/net)
