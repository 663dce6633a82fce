# Labels of the thread layer's tests (tests/CMakeLists.txt lists what each means).

# Compares two whole objects byte for byte, padding included; the padding is
# never written, so under memcheck the comparison reads uninitialised bytes.
zorv_label_tests(test_thread nomemcheck "TimeStamp.SetPausedOutsideABracketChangesNothing")
