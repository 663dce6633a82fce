# The playlist reader is made of pure functions inside the library (not
# exported): its source is compiled into the test program as well.
target_sources(test_net PRIVATE ${CMAKE_SOURCE_DIR}/src/net/playlist.cpp)
