# Labels of the OS layer's tests (tests/CMakeLists.txt lists what each means).

# Asks the C heap for 4 GiB - 1 on purpose to see it refuse; memcheck reports
# the "fishy" size of the request itself as an error.
zorv_label_tests(test_os_misc nomemcheck "OsHeap.AllocReallocFreeFollowTheCLibrary")
