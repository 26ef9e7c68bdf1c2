#pragma once

namespace pelorin::platform::windows {

// COM for the calling thread for the life of the object (single-threaded apartment, as the
// shell and the audio endpoints want). A thread that already has COM in another mode keeps
// it; only a successful initialisation is undone.
class ComScope {
 public:
  ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope();

 private:
  bool _initialised = false;
};

}  // namespace pelorin::platform::windows
