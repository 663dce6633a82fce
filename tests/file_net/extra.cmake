# Stand-ins for OpenSSL that hold none of its functions, in a directory of
# their own: run with it as the private library path, the library finds no
# usable libssl.so.3 (without_openssl_test.cpp).
set(ZORV_NO_OPENSSL_DIR ${CMAKE_BINARY_DIR}/no-openssl)
foreach(name ssl crypto)
  add_library(zorvtest_no_${name} SHARED ${CMAKE_SOURCE_DIR}/tests/support/empty.cpp)
  set_target_properties(zorvtest_no_${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX ".so.3"
    LIBRARY_OUTPUT_DIRECTORY ${ZORV_NO_OPENSSL_DIR})
  add_dependencies(test_file_net zorvtest_no_${name})
endforeach()
target_compile_definitions(test_file_net PRIVATE ZORV_TEST_NO_OPENSSL_DIR="${ZORV_NO_OPENSSL_DIR}")
