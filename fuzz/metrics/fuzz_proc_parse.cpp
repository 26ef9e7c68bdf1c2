// Every /proc and sysfs parser over arbitrary bytes: none may crash, and the derived figures
// stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/proc_parse.h"
#include "platform/linux/system_info_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelorin::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = linux_proc::parse_pid_stat(text)) {
    // A refused text gives no record and is fine; a record that was accepted must not carry a
    // negative page count.
    if (stat->rss_pages < 0) {
      std::abort();
    }
    linux_proc::state_word(stat->state);
  }
  linux_proc::parse_pid_status(text);
  if (const auto ticks = linux_proc::parse_stat_cpu(text)) {
    const double share = linux_proc::cpu_busy_percent(linux_proc::CpuTicks{}, *ticks);
    // Written as a negated range test so that NaN aborts too: its comparisons are false, while a
    // plain "below 0 or above 100" would let it through.
    if (!(share >= 0.0 && share <= 100.0)) {
      std::abort();
    }
  }
  // CounterError is an accepted answer to unusable text. An exception of another type leaves the
  // function and ends the run.
  try {
    const double used = linux_proc::memory_used_percent(linux_proc::parse_meminfo(text));
    if (!(used >= 0.0 && used <= 100.0)) {
      std::abort();
    }
  } catch (const CounterError&) {
  }
  linux_proc::parse_net_dev(text);
  linux_proc::parse_os_release(text, "PRETTY_NAME");
  linux_proc::parse_cpuinfo_model(text);
  linux_proc::parse_sysfs_integer(text);
  // One input supplies both arguments: 5 bytes split into 2 and 3.
  const auto half = text.size() / 2;
  linux_info::gpu_label(text.substr(0, half), text.substr(half));
  return 0;
}
