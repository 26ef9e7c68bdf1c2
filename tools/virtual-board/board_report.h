#pragma once

#include <string>
#include <vector>

#include "virtual_board.h"

namespace pelorin::board {

// A percentile of the samples (nearest rank), 0 for none.
double percentile(std::vector<double> samples, double fraction);

// The summary as JSON: counts and spacing per line kind, heartbeats, latencies, violations.
std::string summary_json(const BoardSummary& summary);
// The same for people, several lines.
std::string summary_text(const BoardSummary& summary);

}  // namespace pelorin::board
