/*
 * Turns a finished BoardSummary into a report, as JSON for programs or as text for people. Both
 * forms take their latency figures from percentile() and work out the mean gap from a stored total
 * and count. Latencies are held in seconds and multiplied by 1000 for output in milliseconds.
 */
#include "board_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/number_text.h"

namespace pelorin::board {

// Takes the samples by value because it sorts them, so the caller's order is kept.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  // Ranks count from 1. Four samples at 0.5 give rank 2 and so index 1, and at 0.99 ceil(3.96)
  // gives rank 4. The clamp keeps a fraction of 0 from reaching below the first sample.
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::string summary_json(const BoardSummary& summary) {
  nlohmann::ordered_json json;
  json["sessions"] = summary.sessions;
  json["lines"] = summary.lines;
  json["heartbeats"] = summary.heartbeats;
  auto& kinds = json["kinds"] = nlohmann::ordered_json::object();
  for (const auto& [name, spacing] : summary.kinds) {
    // A kind without gaps has no mean, so 0.0 is written instead of dividing by zero.
    kinds[name] = {
        {"count", spacing.count},
        {"gaps", spacing.gaps},
        {"min_gap_s", spacing.min},
        {"max_gap_s", spacing.max},
        {"mean_gap_s", spacing.gaps ? spacing.total / static_cast<double>(spacing.gaps) : 0.0}};
  }
  auto& latency = json["latency_ms"] = nlohmann::ordered_json::object();
  std::vector<double> all;
  for (const auto& [stream, samples] : summary.latencies) {
    latency[stream] = {{"count", samples.size()},
                       {"p50", percentile(samples, 0.5) * 1000},
                       {"p99", percentile(samples, 0.99) * 1000},
                       {"max", percentile(samples, 1.0) * 1000}};
    // The overall percentiles are taken from the pooled samples, since percentiles of separate
    // streams cannot be averaged.
    all.insert(all.end(), samples.begin(), samples.end());
  }
  latency["all"] = {{"count", all.size()},
                    {"p50", percentile(all, 0.5) * 1000},
                    {"p99", percentile(all, 0.99) * 1000},
                    {"max", percentile(all, 1.0) * 1000}};
  json["violations"] = summary.violations;
  return json.dump(2);
}

std::string summary_text(const BoardSummary& summary) {
  std::ostringstream out;
  out << "Sessions: " << summary.sessions << ", lines received: " << summary.lines
      << ", heartbeats: " << summary.heartbeats << '\n';
  for (const auto& [name, spacing] : summary.kinds) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-18s %6ld lines", name.c_str(), spacing.count);
    out << line;
    // Without a gap the spacing values mean nothing, so the text leaves them out where the JSON
    // writes them.
    if (spacing.gaps > 0) {
      out << ", spacing min " << format_fixed(spacing.min, 3) << " s, mean "
          << format_fixed(spacing.total / static_cast<double>(spacing.gaps), 3) << " s";
    }
    out << '\n';
  }
  for (const auto& [stream, samples] : summary.latencies) {
    out << "  " << stream << " first line after its request: p50 "
        << format_fixed(percentile(samples, 0.5) * 1000, 2) << " ms, p99 "
        << format_fixed(percentile(samples, 0.99) * 1000, 2) << " ms (" << samples.size() << ")\n";
  }
  out << "Violations: " << summary.violations.size() << '\n';
  for (const auto& violation : summary.violations) {
    out << "  " << violation << '\n';
  }
  return out.str();
}

}  // namespace pelorin::board
