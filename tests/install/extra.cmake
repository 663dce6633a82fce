# Installs the build into a scratch prefix and builds the example host against
# the installed copy, as a host author outside this tree would. Sanitizer
# builds are skipped: their library wants the sanitizer run-time in every host.
if(NOT ZORV_SANITIZE)
  add_test(NAME install.OutOfTreeHostBuildsAndPlays
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install.OutOfTreeHostBuildsAndPlays PROPERTIES TIMEOUT 300)
endif()
