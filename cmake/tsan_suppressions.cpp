// Linked into every program and test of a ThreadSanitizer build. The libraries named here are
// prebuilt and uninstrumented: TSan sees the memory accesses they make through its interceptors
// but not their own locking, so it reports races inside them.
// - cpp-httplib: the tests' local HTTP servers, between the server's threads.
// - Qt, libdbus, GLib: Qt's mutexes are futexes TSan does not see; races between the GUI thread
//   and Qt's D-Bus thread, and in GLib's event-dispatcher wake-up.
// - libudev: the hash key that every udev context shares is made on first use without a lock,
//   so a port listing and the port monitor's thread starting together race on it (each context
//   keeps its own copy of the key).
// A rule matches only stacks that pass through the library; races between the project's own
// threads are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         "race:libQt6Core.so\n"
         "race:libQt6DBus.so\n"
         "race:libdbus-1.so\n"
         "race:libglib-2.0.so\n"
         "race:libudev.so\n"
         "deadlock:libdbus-1.so\n"
         "deadlock:libQt6DBus.so\n";
}
