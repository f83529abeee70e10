// A library for the loading tests: it answers who it is.
int kvlsp_test_library_id(void) { return 27; }
