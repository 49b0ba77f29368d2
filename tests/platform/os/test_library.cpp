// Exports an unmangled C function that always returns 42.
extern "C" int os_test_answer() { return 42; }
