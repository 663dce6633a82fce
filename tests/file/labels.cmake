# Labels of the file layer's tests (tests/CMakeLists.txt lists what each means).

# Read 8 GiB from a generated device to show that streams of unknown length
# read on past 2^32 bytes: seconds natively, hours under memcheck. The same
# reading code runs on small data in the other file tests.
zorv_label_tests(test_file slow "Buffering/EndlessStream.*" "EndlessStreamSeeks.*")
