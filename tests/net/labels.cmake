# Labels of the socket and lookup tests (tests/CMakeLists.txt lists what each
# means).

# Openings on many threads at once, lookups that stall, closes while another
# thread reads: the race check runs them.
zorv_label_tests(test_net threads "LookupTest.*" "StreamCloseTest.*")

# Two host threads call the resolver without a pause while streams open.
# gethostbyname is not thread-safe in the C library itself (the test shows
# that the library does not depend on it), so the race check leaves it out;
# and valgrind runs one thread at a time, so under memcheck they starve the
# stream's lookups past the time-out (and take minutes). The lookups run
# under memcheck in the other LookupTest cases.
zorv_label_tests(test_net racy "LookupTest.HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream")
zorv_label_tests(test_net timing "LookupTest.HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream")

# Measures that another opening takes under 300 ms while a lookup stalls;
# under memcheck an opening alone takes longer.
zorv_label_tests(test_net timing "LookupTest.LookupThatNeverEndsGives56InTimeAndHoldsUpNoOtherOpening")

# Bounds how long an opening over silent addresses takes, and measures the
# quarter second between two attempts; under memcheck every step is slower.
zorv_label_tests(test_net timing "AddressRaceTest.*")
