#pragma once

#include <string>

#include "virtual_board.h"

namespace pelorin::board {

// The current screen as text, drawn from the host's latest lines, with the link's counters.
std::string render_live_view(const BoardSnapshot& snapshot, const std::string& port_path);

}  // namespace pelorin::board
