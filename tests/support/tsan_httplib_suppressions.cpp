// The Debian cpp-httplib is a prebuilt, uninstrumented library; ThreadSanitizer sees only the
// memcpy/send calls inside it, not its own locking, and reports races between the test server's
// threads. Only stacks that pass through the server are suppressed; races between the program's
// own threads are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
