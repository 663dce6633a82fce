# Labels of the double-buffer tests (tests/CMakeLists.txt lists what each means).

# Background fills on every kind of device, while the reader reads: the race
# check runs them.
zorv_label_tests(test_doublebuffer threads "*")

# Read each thread's painted stack below its stack pointer once the thread's
# function has returned; memcheck reports every such read as an error.
zorv_label_tests(test_doublebuffer nomemcheck "ThreadStacks.*")
