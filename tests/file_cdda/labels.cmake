# Labels of the CD file's tests (tests/CMakeLists.txt lists what each means).

# Double-buffered tracks: the requests run on the CD file's own file thread
# while the reader consumes the other block; the race check watches both.
zorv_label_tests(test_file_cdda threads "ThroughFile.DoubleBufferedTrackComesOutWhole"
                 "ThroughFile.DriveNamedSrGetsItsOwnFileThread")
