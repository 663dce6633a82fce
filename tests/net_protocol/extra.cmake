# The protocol pieces of src/net are library-internal; their tests build
# them into the test program itself and feed them byte strings.
target_sources(test_net_protocol PRIVATE
  ${CMAKE_SOURCE_DIR}/src/net/body.cpp
  ${CMAKE_SOURCE_DIR}/src/net/head.cpp
  ${CMAKE_SOURCE_DIR}/src/net/location.cpp
  ${CMAKE_SOURCE_DIR}/src/net/request.cpp)
