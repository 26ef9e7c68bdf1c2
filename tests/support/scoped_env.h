#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace pelorin::test {

// Sets an environment variable (or removes it, for std::nullopt) for the life of the object and
// restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    if (const char* old = std::getenv(_name.c_str())) {
      _old = old;
    }
    apply(value);
  }
  ~ScopedEnv() { apply(_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(_name.c_str());
    }
  }
  std::string _name;
  std::optional<std::string> _old;
};

}  // namespace pelorin::test
