/*
 * Builds the process table: raw figures are collected, ranked, cut to the row limit and only then
 * formatted as text. The figures come from the fast snapshot when there is one, otherwise from the
 * slower process counters. Status text is looked up after the cut, so its cost depends on the row
 * limit and not on the number of running processes. The counter path also remembers peak memory
 * per process id between calls, for processes whose peak is not reported.
 */
#include "listener/metrics/process_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>

#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "listener/roles/formatting.h"
#include "platform/resource_dir.h"

namespace pelorin {
namespace {

// The prefix must stand at the very start of a line once surrounding blanks are trimmed.
constexpr std::string_view PROCESS_LIMIT_PREFIX = "-DPROCESS_ROW_LIMIT=";
constexpr std::size_t NAME_WIDTH = 23;
constexpr std::size_t PID_WIDTH = 9;
constexpr std::size_t STATUS_WIDTH = 11;
constexpr std::size_t PERCENT_WIDTH = 7;

// Names are compared by code points of their lower-case form; ASCII folding is enough for
// the order and keeps the comparison cheap.
std::u32string sort_name(const std::string& name) {
  std::u32string out = utf8::decode(name);
  for (char32_t& c : out) {
    if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    }
  }
  return out;
}

// Applied only when a row is formatted, so the ranking compares full names and not shortened ones.
std::string display_name(const std::string& raw) {
  return sanitize_field(std::string_view(utf8::drop_invalid(raw)), NAME_WIDTH);
}

}  // namespace

// The first line with the prefix decides, even if its value is unusable. A missing file, no such
// line, a value that does not parse or a negative one gives DEFAULT_PROCESS_LIMIT. Zero is
// accepted and leads to an empty table.
int load_process_limit(const std::filesystem::path& resource_dir) {
  try {
    std::ifstream file(resource_dir / "platformio.ini");
    if (!file) {
      return DEFAULT_PROCESS_LIMIT;
    }
    std::string line;
    while (std::getline(file, line)) {
      line = std::string(trim_ascii(line));
      if (line.rfind(PROCESS_LIMIT_PREFIX, 0) != 0) {
        continue;
      }
      std::string value = line.substr(PROCESS_LIMIT_PREFIX.size());
      // Only the text up to a further equals sign counts: "12=3" gives "12". Without one, find
      // returns npos and the whole value is kept.
      value = value.substr(0, value.find('='));
      const std::optional<int> limit = parse_int<int>(value);
      return limit && *limit >= 0 ? *limit : DEFAULT_PROCESS_LIMIT;
    }
  } catch (const std::exception&) {
  }
  return DEFAULT_PROCESS_LIMIT;
}

int load_process_limit() {
  return load_process_limit(platform::resource_dir());
}

ProcessMonitor::ProcessMonitor() : _counters(platform::make_process_counters()) {
  // A snapshot that cannot be created is not fatal: _fast stays null, and collect_processes then
  // uses the counters.
  try {
    _fast = platform::make_process_snapshot();
  } catch (const std::exception& exc) {
    print_line(std::string("Fast process sampler unavailable (") + exc.what() +
               "); falling back to " + _counters->name() + ".");
  }
  _process_limit = load_process_limit();
  // At least 1, because the counter path divides by it.
  _logical_cpu_count = std::max(1U, _counters->logical_cpu_count());
  if (_fast) {
    print_line("Using fast process sampler (" + _fast->description() + ").");
    print_line("");
  } else {
    _prime_cpu_usage();
  }
}

ProcessMonitor::ProcessMonitor(std::shared_ptr<platform::ProcessCounters> counters,
                               std::unique_ptr<platform::ProcessSnapshot> fast, int process_limit)
    : _counters(std::move(counters)), _fast(std::move(fast)) {
  // A negative limit asks for the one in the resource file; zero is a real limit.
  _process_limit = process_limit >= 0 ? process_limit : load_process_limit();
  if (_counters) {
    _logical_cpu_count = std::max(1U, _counters->logical_cpu_count());
  }
  if (!_fast) {
    _prime_cpu_usage();
  }
}

ProcessMonitor::~ProcessMonitor() = default;

// The result of this pass is discarded and a failure is ignored, so construction succeeds either
// way.
void ProcessMonitor::_prime_cpu_usage() {
  if (!_counters) {
    return;
  }
  try {
    _counters->iterate();
  } catch (const std::exception&) {
  }
}

std::vector<ProcessRow> ProcessMonitor::collect_processes(bool sort_by_ram, bool hide_idle) {
  if (_fast) {
    return _collect_fast(sort_by_ram, hide_idle);
  }
  return _collect_fallback(sort_by_ram, hide_idle);
}

std::vector<ProcessRow> ProcessMonitor::_collect_fast(bool sort_by_ram, bool hide_idle) {
  const auto samples = _fast->sample();
  std::vector<RawRow> rows;
  rows.reserve(samples.size());
  for (const auto& sample : samples) {
    // Only process id 0 counts as idle here; a process that merely uses no CPU stays in the table.
    if (hide_idle && sample.pid == 0) {
      continue;
    }
    rows.push_back({sample.name, sample.pid, sample.cpu_pct, sample.cpu_seconds, sample.wset,
                    std::max(sample.peak_wset, sample.wset), sample.cpu_pct, sample.wset});
  }
  _rank_and_cut(rows, sort_by_ram);
  std::vector<ProcessRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Details are fetched for the kept rows only. They can raise the peak or replace the name, but
    // the order was already settled with the sampled values.
    const auto details = _fast->details(row.pid);
    if (details.peak_wset) {
      row.peak_wset = std::max(row.peak_wset, *details.peak_wset);
    }
    if (details.name && !details.name->empty()) {
      row.name = *details.name;
    }
    std::string status = details.status
                             ? sanitize_field(std::string_view(*details.status), STATUS_WIDTH)
                             : std::string("unknown");
    out.push_back(_format_row(row, std::move(status)));
  }
  return out;
}

std::vector<ProcessRow> ProcessMonitor::_collect_fallback(bool sort_by_ram, bool hide_idle) {
  if (!_counters) {
    return {};
  }
  std::vector<RawRow> rows;
  std::set<std::int64_t> live;
  for (const auto& info : _counters->iterate()) {
    // Recorded before the idle check, so a process hidden from this table does not lose its
    // remembered peak.
    live.insert(info.pid);
    if (hide_idle && info.pid == 0) {
      continue;
    }
    try {
      RawRow row;
      row.pid = info.pid;
      row.name =
          (info.name && !info.name->empty()) ? *info.name : "PID " + std::to_string(info.pid);
      // The counter's percentage is spread over all logical CPUs: 200 percent with 8 of them
      // becomes 25. A missing value counts as 0.
      row.cpu_share = info.cpu_percent.value_or(0.0) / _logical_cpu_count;
      if (info.cpu_times) {
        row.cpu_seconds = info.cpu_times->user + info.cpu_times->system;
      }
      if (info.memory) {
        row.wset = info.memory->wset.value_or(info.memory->rss);
      }
      row.peak_wset =
          _get_peak_working_set(info.pid, info.memory ? &*info.memory : nullptr, row.wset);
      row.sort_cpu = row.cpu_share;
      row.sort_ram = row.wset;
      rows.push_back(std::move(row));
    } catch (const std::exception&) {
      // This process is left out of this table.
    }
  }
  // Forgets processes that were not seen in this pass. Without this the map would keep growing,
  // and a reused process id could inherit the peak of an ended process.
  std::erase_if(_peak_working_sets, [&](const auto& entry) { return !live.contains(entry.first); });
  _rank_and_cut(rows, sort_by_ram);
  std::vector<ProcessRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(_format_row(row, _resolve_status(row.pid)));
  }
  return out;
}

std::uint64_t ProcessMonitor::_get_peak_working_set(std::int64_t pid,
                                                    const platform::ProcessMemory* memory,
                                                    std::uint64_t current_rss) {
  // A reported peak is used as it is. Otherwise the largest value passed in so far is remembered,
  // starting from 0 for a new process id: readings of 100, 300 and 200 give peaks of 100, 300 and
  // 300.
  if (memory && memory->peak_wset) {
    return *memory->peak_wset;
  }
  auto& remembered = _peak_working_sets[pid];
  remembered = std::max(remembered, current_rss);
  return remembered;
}

std::string ProcessMonitor::_resolve_status(std::int64_t pid) {
  try {
    return sanitize_field(std::string_view(_counters->status(pid)), STATUS_WIDTH);
  } catch (const std::exception&) {
    return "unknown";
  }
}

// Small keys are sorted instead of the rows, and the surviving rows are then moved into place by
// index. Each index occurs once, so no row is read after it was moved from.
void ProcessMonitor::_rank_and_cut(std::vector<RawRow>& rows, bool sort_by_ram) const {
  struct Keyed {
    double primary;
    double cpu;
    std::uint64_t ram;
    std::u32string name;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    keys.push_back({sort_by_ram ? static_cast<double>(row.sort_ram) : row.sort_cpu, row.sort_cpu,
                    row.sort_ram, sort_name(row.name), i});
  }
  const auto limit = static_cast<std::size_t>(std::max(0, _process_limit));
  const auto better = [](const Keyed& a, const Keyed& b) {
    // All fields sort in descending order, names included: with equal figures "b" comes before
    // "a". Rows equal in every field keep their input order, because the sort is stable.
    return std::tie(a.primary, a.cpu, a.ram, a.name) > std::tie(b.primary, b.cpu, b.ram, b.name);
  };
  std::stable_sort(keys.begin(), keys.end(), better);
  if (keys.size() > limit) {
    keys.resize(limit);
  }
  std::vector<RawRow> kept;
  kept.reserve(keys.size());
  for (const auto& key : keys) {
    kept.push_back(std::move(rows[key.index]));
  }
  rows = std::move(kept);
}

// The status is passed in because the two collecting paths obtain it differently. The numeric sort
// values travel along with the text, so a receiver can compare rows without parsing it.
ProcessRow ProcessMonitor::_format_row(const RawRow& row, std::string status) {
  ProcessRow out;
  out.name = display_name(row.name);
  out.pid = sanitize_field(static_cast<long long>(row.pid), PID_WIDTH);
  out.status = std::move(status);
  out.cpu = format_percent(row.cpu_share);
  out.cpu_time = format_cpu_time(row.cpu_seconds);
  out.ram = format_bytes(row.wset);
  out.ram_peak = format_bytes(row.peak_wset);
  out.sort_cpu = row.sort_cpu;
  out.sort_ram = static_cast<double>(row.sort_ram);
  return out;
}

std::string ProcessMonitor::format_percent(double value) {
  // Handled first, because clamp would let a NaN through. Afterwards the value lies within 0 and
  // 100, so 250 is shown as "100.0".
  if (std::isnan(value)) {
    value = 0.0;
  }
  value = std::clamp(value, 0.0, 100.0);
  return format_fixed(value, 1).substr(0, PERCENT_WIDTH);
}

std::string ProcessMonitor::format_cpu_time(std::optional<double> total_seconds) {
  double value = total_seconds.value_or(0.0);
  if (!std::isfinite(value) || value < 0) {
    value = 0.0;
  }
  // The cap keeps the cast to long long in range and the text well within the buffer.
  value = std::min(value, 9.0e15);
  const auto seconds = static_cast<long long>(std::trunc(value));
  char buffer[48];
  // Fractions of a second are dropped: 3725.9 gives "01:02:05". Hours are not wrapped into days
  // and may take more than two digits, so 360000 seconds give "100:00:00".
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", seconds / 3600,
                (seconds % 3600) / 60, seconds % 60);
  return buffer;
}

}  // namespace pelorin
