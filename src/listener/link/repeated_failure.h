#pragma once

#include <optional>
#include <string>

namespace pelorin {

// A failure that comes back at every retry (a port that is absent, or that we may not open)
// is reported when it starts or changes, and then every REPEAT_REPORT_SECONDS while it lasts,
// not at every back-off step.
class RepeatedFailure {
 public:
  static constexpr double REPEAT_REPORT_SECONDS = 60.0;

  // True when this failure is to be reported now; it then counts as reported.
  bool should_report(const std::string& failure, double now) {
    if (_failure == failure && !due(now)) {
      return false;
    }
    _failure = failure;
    _reported_at = now;
    return true;
  }
  // True unless a lasting failure was reported less than REPEAT_REPORT_SECONDS ago.
  bool due(double now) const { return !_failure || now - _reported_at >= REPEAT_REPORT_SECONDS; }
  bool lasting() const { return _failure.has_value(); }
  // The condition is over (the port opened, or something else went wrong).
  void end() { _failure.reset(); }

 private:
  std::optional<std::string> _failure;
  double _reported_at = 0.0;
};

}  // namespace pelorin
