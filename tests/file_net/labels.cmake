# Labels of the stream tests (tests/CMakeLists.txt lists what each means).

# Reads 4 GiB from the loopback server to show that a station plays on past
# 2^32 bytes: seconds natively, hours under memcheck. The same reading code
# runs on small data in the other stream tests.
zorv_label_tests(test_file_net slow "LongStationTest.*")

# Runs a real streaming server and plays its stream in real time (seconds per
# test natively, minutes under memcheck); the same stream code runs against
# the loopback server in the other stream tests.
zorv_label_tests(test_file_net realserver "Scheme/IcecastTest.*")

# Holds an https opening on a trust anchor that does not answer and measures
# that it ends with its time-out while another opening goes through at once;
# under memcheck an opening alone takes longer. The anchor's reading thread
# and the openings on two threads at once: the race check runs it.
zorv_label_tests(test_file_net timing "TlsTest.HungTrustAnchorCostsOnlyTheTimeOutAndHoldsNoOtherOpening")
zorv_label_tests(test_file_net threads "TlsTest.HungTrustAnchorCostsOnlyTheTimeOutAndHoldsNoOtherOpening")

# A real streaming server whose source and whose process go away and come
# back while a reconnecting stream plays it, in real time.
zorv_label_tests(test_file_net realserver "IcecastReconnectTest.*")

# Closes a double-buffered stream while its file thread pauses before a
# reconnect, and bounds how long the close takes; under memcheck the close
# alone takes longer. The file thread and the closing thread: the race check
# runs it.
zorv_label_tests(test_file_net timing "ReconnectTest.ClosingEndsAPauseAtOnce")
zorv_label_tests(test_file_net threads "ReconnectTest.ClosingEndsAPauseAtOnce")
