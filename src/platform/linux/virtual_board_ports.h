#pragma once

// Virtual boards (pelorin-virtual-board) publish the pseudo-terminal they offer in a folder of
// the user's runtime directory, so that the port lists show them beside the USB ports. Each
// board is a link NAME to its pseudo-terminal and a file NAME.pid with the board's process id;
// a board whose process has ended, or whose link leads to no terminal, is not listed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace pelorin::platform {

inline constexpr const char* VIRTUAL_BOARD_DESCRIPTION = "Pelorin virtual board";

// $XDG_RUNTIME_DIR/pelorin/boards; absent without an absolute XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> virtual_board_folder();

// The boards published in the folder, by name, as ports that are not on USB (so automatic
// detection never takes one: they are used when chosen). None from a folder that is not the
// user's own or that others may write into. Never throws.
std::vector<PortInfo> list_virtual_boards(const std::filesystem::path& folder);

// One board's entry in the folder, for its process: made by publish(), removed by the
// destructor.
class PublishedBoard {
 public:
  // Takes the first free name of "virtual-board", "virtual-board-2", ... (a name whose process
  // has ended is free) and claims it with the pid file. Throws std::runtime_error.
  explicit PublishedBoard(const std::filesystem::path& folder);
  ~PublishedBoard();
  PublishedBoard(const PublishedBoard&) = delete;
  PublishedBoard& operator=(const PublishedBoard&) = delete;

  // The link, to the board's pseudo-terminal (replaced atomically); withdraw() removes it while
  // the board is unplugged.
  void point_to(const std::filesystem::path& terminal);
  void withdraw();
  const std::filesystem::path& link() const { return _link; }

 private:
  std::filesystem::path _link;
  std::filesystem::path _pid_file;
};

}  // namespace pelorin::platform
