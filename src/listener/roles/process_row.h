#pragma once

#include <string>

namespace pelorin {

// One formatted row of the process table; the first seven fields go into a PROCROW line.
struct ProcessRow {
  std::string name;      // at most 23 characters
  std::string pid;       // decimal, at most 9
  std::string status;    // at most 11, or "unknown"
  std::string cpu;       // percent with one decimal
  std::string cpu_time;  // HH:MM:SS, hours not wrapped
  std::string ram;       // format_bytes text
  std::string ram_peak;  // format_bytes text
  double sort_cpu = 0.0;
  double sort_ram = 0.0;

  bool operator==(const ProcessRow&) const = default;
};

}  // namespace pelorin
