#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::testing {

// A started program and the read ends of its output pipes.
struct SpawnedProgram {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;  // -1 when standard error shares the standard output pipe
};

// Starts argv with exactly the given environment ("NAME=value" texts): standard input from
// /dev/null, standard output (and standard error, into the same pipe when merge_error is set)
// into pipes, SIGINT and SIGTERM at their default actions whatever the test runner set.
// argv[0] without a "/" is looked up in the PATH of the environment. Throws runtime_error.
SpawnedProgram spawn_with_pipes(std::vector<std::string> argv, std::vector<std::string> environment,
                                bool merge_error);

// Reads fd until end of file or an error, handing each chunk to on_chunk, then closes it.
void read_to_end(int fd, const std::function<void(std::string_view)>& on_chunk);

}  // namespace pelorin::testing
