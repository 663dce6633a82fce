# Labels of the reliability tests (tests/CMakeLists.txt lists what each means).

# The hostile server's 1 MiB header line, read one byte per receive; under a
# checking tool that takes longer than the opening's time bound, which then
# ends it with 49 as it should. The line-limit code runs in the other cases.
zorv_label_tests(test_reliability slow "Servers/HostileServerTest.*/header_line_of_one_mebibyte")
