/*
 * Turns the text of /proc, sysfs and os-release files into values without opening anything. The
 * line-based parsers hand for_each_line a visitor that returns true to go on and false to stop,
 * and cut columns with fields. What is absent or unreadable mostly comes back as an empty
 * optional, while memory_used_percent throws without a total. No state is kept, so a rate needs
 * two readings held by the caller.
 */
#include "platform/linux/proc_parse.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/number_text.h"
#include "common/text.h"

namespace pelorin::platform::linux_proc {
namespace {

// Splits on runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view text) {
  // The views point into text and are valid only while its buffer lives.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') {
      ++pos;
    }
    // Trailing blanks end the text with nothing collected, so no empty field is added.
    if (pos > start) {
      out.push_back(text.substr(start, pos - start));
    }
  }
  return out;
}

// Calls visit(line) for each line.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (!visit(text.substr(pos, end - pos))) {
      return;
    }
    // Steps over the newline. After "a\n" pos equals the size and the loop ends, so a final
    // newline yields no extra empty line; empty lines in the middle are visited.
    pos = end + 1;
  }
}

// Takes the first column as KiB and ignores the unit word: "16 kB" gives 16384.
std::optional<std::uint64_t> kib_value(std::string_view rest) {
  const auto parts = fields(rest);
  if (parts.empty()) {
    return std::nullopt;
  }
  const auto value = parse_int<std::uint64_t>(parts[0]);
  if (!value) {
    return std::nullopt;
  }
  return *value * 1024;
}

}  // namespace

std::optional<PidStat> parse_pid_stat(std::string_view text) {
  const auto open = text.find('(');
  // The name may hold spaces and brackets, so the last ")" ends it: "7 (a) b) S" has the name "a)
  // b".
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // Fields after the name, numbered as in proc(5): 3 state ... 14 utime, 15 stime,
  // 22 starttime, 24 rss. Scanned in place: this runs for every process of every snapshot.
  constexpr int LAST_FIELD = 24;
  std::array<std::string_view, LAST_FIELD + 1> field{};
  // The pid and the name are fields 1 and 2. The increment before storing puts the state in
  // field[3], so indexes match the numbering, and the extra array slot makes index 24 valid.
  int number = 2;
  std::size_t pos = close + 1;
  while (number < LAST_FIELD && pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') {
      ++pos;
    }
    if (pos > start) {
      field[++number] = text.substr(start, pos - start);
    }
  }
  // Reaching field 24 means all the fields used below were filled; the state must be a single
  // character.
  if (number < LAST_FIELD || field[3].size() != 1) {
    return std::nullopt;
  }
  const auto utime = parse_int<std::uint64_t>(field[14]);
  const auto stime = parse_int<std::uint64_t>(field[15]);
  const auto start = parse_int<std::uint64_t>(field[22]);
  const auto rss = parse_int<std::int64_t>(field[24]);
  if (!utime || !stime || !start || !rss) {
    return std::nullopt;
  }
  PidStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  stat.state = field[3][0];
  stat.utime_ticks = *utime;
  stat.stime_ticks = *stime;
  stat.start_ticks = *start;
  // Callers cast this to unsigned, where a negative count would become huge.
  stat.rss_pages = std::max<std::int64_t>(0, *rss);
  return stat;
}

std::string full_process_name(std::string_view comm, std::string_view cmdline) {
  // A name shorter than the limit cannot have been cut.
  if (comm.size() < COMM_BYTES) {
    return std::string(comm);
  }
  // Arguments are separated by NUL bytes; without one, the whole text is argv[0].
  std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = argv0.rfind('/');
  if (slash != std::string_view::npos) {
    argv0 = argv0.substr(slash + 1);
  }
  // The short name must be a true prefix, since a process can set its own argv[0].
  // "background-work" with "/usr/bin/background-worker" gives "background-worker"; an unrelated
  // argv[0] leaves the short name.
  if (argv0.size() > comm.size() && argv0.substr(0, comm.size()) == comm) {
    return std::string(argv0);
  }
  return std::string(comm);
}

std::string state_word(char state) {
  // Case matters: 'T' is stopped and 't' is stopped by a tracer.
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'K':
      return "wake-kill";
    case 'W':
      return "waking";
    case 'I':
      return "idle";
    case 'P':
      return "parked";
    default:
      return "?";
  }
}

PidStatus parse_pid_status(std::string_view text) {
  PidStatus status;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return true;
    }
    const auto key = line.substr(0, colon);
    const auto rest = trim_ascii(line.substr(colon + 1));
    if (key == "State" && !rest.empty()) {
      // The value reads like "S (sleeping)"; only the letter is kept.
      status.state = rest[0];
    } else if (key == "VmHWM") {
      status.vm_hwm_bytes = kib_value(rest);
    } else if (key == "VmRSS") {
      status.vm_rss_bytes = kib_value(rest);
    }
    return true;
  });
  return status;
}

std::optional<CpuTicks> parse_stat_cpu(std::string_view text) {
  std::optional<CpuTicks> result;
  for_each_line(text, [&](std::string_view line) {
    const auto parts = fields(line);
    // The exact match passes over the per-CPU lines "cpu0", "cpu1" and so on.
    if (parts.empty() || parts[0] != "cpu") {
      return true;
    }
    std::array<std::uint64_t, 10> value{};
    const std::size_t count = std::min<std::size_t>(parts.size() - 1, value.size());
    // Idle is the fourth column, so fewer than four cannot give a busy figure. Later columns that
    // are absent stay 0 in value.
    if (count < 4) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto number = parse_int<std::uint64_t>(parts[i + 1]);
      if (!number) {
        return false;
      }
      value[i] = *number;
    }
    CpuTicks ticks;
    for (std::size_t i = 0; i < 8; ++i) {
      ticks.total += value[i];  // guest and guest_nice are already inside user and nice
    }
    // Index 3 is idle and 4 is iowait. Columns 100 0 50 800 50 0 0 0 give total 1000 and busy 150.
    ticks.busy = ticks.total - value[3] - value[4];
    result = ticks;
    return false;
  });
  return result;
}

double cpu_busy_percent(const CpuTicks& before, const CpuTicks& after) {
  // Equal totals would divide by zero, and a counter that went back would wrap in the unsigned
  // subtraction. From 1000/150 to 1200/200 (total/busy) the result is 50 / 200 = 25 percent.
  if (after.total <= before.total || after.busy < before.busy) {
    return 0.0;
  }
  const double total = static_cast<double>(after.total - before.total);
  const double busy = static_cast<double>(after.busy - before.busy);
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo info;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return true;
    }
    const auto key = line.substr(0, colon);
    const auto value = kib_value(line.substr(colon + 1));
    if (key == "MemTotal") {
      info.total_bytes = value;
    } else if (key == "MemAvailable") {
      info.available_bytes = value;
    } else if (key == "MemFree") {
      info.free_bytes = value;
    } else if (key == "Buffers") {
      info.buffers_bytes = value;
    } else if (key == "Cached") {
      info.cached_bytes = value;
    }
    return true;
  });
  return info;
}

double memory_used_percent(const MemInfo& info) {
  // The total is the divisor below, so 0 is refused like a missing value.
  if (!info.total_bytes || *info.total_bytes == 0) {
    throw CounterError("meminfo has no MemTotal");
  }
  const double total = static_cast<double>(*info.total_bytes);
  std::uint64_t available = 0;
  // A reported 0 is treated like a missing value and replaced by the estimate.
  if (info.available_bytes && *info.available_bytes > 0) {
    available = *info.available_bytes;
  } else {
    available = info.free_bytes.value_or(0) + info.buffers_bytes.value_or(0) +
                info.cached_bytes.value_or(0);
  }
  if (available > *info.total_bytes) {
    available = info.free_bytes.value_or(0);  // containers can report more than the total
  }
  // With a total of 1000 and 250 available this gives 75. The clamp yields 0 if even the free
  // figure exceeds the total.
  return std::clamp((total - static_cast<double>(available)) / total * 100.0, 0.0, 100.0);
}

NetworkBytes parse_net_dev(std::string_view text) {
  NetworkBytes bytes;
  for_each_line(text, [&](std::string_view line) {
    // The last colon ends the interface name, so an alias such as "eth0:1" stays whole; only
    // numbers follow it.
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      return true;  // header lines
    }
    const auto name = trim_ascii(line.substr(0, colon));
    if (name == "lo") {
      return true;
    }
    const auto counters = fields(line.substr(colon + 1));
    // Eight receive columns come before eight transmit columns, each group starting with bytes:
    // hence indexes 0 and 8.
    if (counters.size() < 16) {
      return true;
    }
    const auto received = parse_int<std::uint64_t>(counters[0]);
    const auto sent = parse_int<std::uint64_t>(counters[8]);
    // An interface counts in both sums or in neither.
    if (received && sent) {
      bytes.received += *received;
      bytes.sent += *sent;
    }
    return true;
  });
  return bytes;
}

std::optional<std::string> parse_os_release(std::string_view text, std::string_view key) {
  std::optional<std::string> result;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos ||
        trim_ascii(line.substr(0, equals)) != key) {
      return true;
    }
    auto value = trim_ascii(line.substr(equals + 1));
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      // Copying stops at the matching quote and drops what follows; without a closing quote it
      // runs to the end of the line.
      for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        // Only double quotes have escapes: "a\"b" gives a"b, while single-quoted text keeps its
        // backslashes.
        if (value[i] == '\\' && quote == '"' && i + 1 < value.size()) {
          ++i;
        }
        out += value[i];
      }
    } else {
      out = std::string(value);
    }
    // The first matching line wins. A key with nothing after "=" gives an empty string, not an
    // absent result.
    result = out;
    return false;
  });
  return result;
}

std::optional<std::string> parse_cpuinfo_model(std::string_view text) {
  // The whole text is searched for one key before the next is tried, so a "model name" line wins
  // even below a "Hardware" line.
  for (std::string_view wanted : {"model name", "Processor", "Hardware"}) {
    std::optional<std::string> result;
    for_each_line(text, [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || trim_ascii(line.substr(0, colon)) != wanted) {
        return true;
      }
      const auto value = trim_ascii(line.substr(colon + 1));
      // An empty value does not end the search; a later line with the same key may have one.
      if (value.empty()) {
        return true;
      }
      result = std::string(value);
      return false;
    });
    if (result) {
      return result;
    }
  }
  return std::nullopt;
}

std::optional<long long> parse_sysfs_integer(std::string_view text) {
  return parse_int<long long>(text);
}

}  // namespace pelorin::platform::linux_proc
