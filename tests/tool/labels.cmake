# Labels of the tool's tests (tests/CMakeLists.txt lists what each means).

# Fetches a file from a real streaming server's web root; the same URL input
# code runs against the loopback server in the other cases.
zorv_label_tests(test_tool realserver "UrlInput.DecodePlaysAStaticAiffFileFromIcecastsWebRoot")
