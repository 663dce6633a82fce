# Labels of the plug-in entry and export tests (tests/CMakeLists.txt lists
# what each means).

# Counts the deletes that reach this program's own operator delete; memcheck
# puts its own allocator in place of the program's, so nothing reaches it.
zorv_label_tests(test_base nomemcheck "LoadDependencies.DeletingALibraryObjectUsesTheHostsOperatorDelete")
