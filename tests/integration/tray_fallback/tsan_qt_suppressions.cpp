// Qt, libdbus and GLib (Qt's event dispatcher) are prebuilt, uninstrumented libraries, and
// Qt's mutexes are futexes that ThreadSanitizer does not see: it reports races between the GUI
// thread and Qt's D-Bus thread inside them. Only stacks that pass through those libraries are
// suppressed.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6DBus.so\n"
         "race:libdbus-1.so\n"
         "race:libglib-2.0.so\n"
         "deadlock:libdbus-1.so\n"
         "deadlock:libQt6DBus.so\n";
}
