/*
 * Starts a child program for a test and hands back its pid and the read ends of its output pipes.
 * spawn_with_pipes resolves the program against the child's PATH, builds file actions and signal
 * attributes, spawns, and closes the write ends in this process. The caller then owns the
 * descriptors and can drain each with read_to_end, which closes it; reaping the pid is also left
 * to the caller.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelorin::testing {
namespace {

// The result borrows the texts' buffers, so texts must outlive it and stay unchanged. The closing
// null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// posix_spawnp would look in the test's own PATH; the program's PATH is meant here.
std::string find_program(const std::string& name, const std::vector<std::string>& environment) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  std::string path = "/usr/bin:/bin";
  for (const std::string& entry : environment) {
    if (entry.rfind("PATH=", 0) == 0) {
      path = entry.substr(5);
    }
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    // No further colon gives npos, which min turns into the end of path; start then becomes size +
    // 1 and the loop ends.
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return name;
}

}  // namespace

SpawnedProgram spawn_with_pipes(std::vector<std::string> argv, std::vector<std::string> environment,
                                bool merge_error) {
  const std::string shown = argv.at(0);
  argv[0] = find_program(argv[0], environment);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(environment);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the original pipe descriptors out of the child; the copies that dup2 makes
  // on 1 and 2 do stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || (!merge_error && ::pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, merge_error ? out[1] : err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  SpawnedProgram program;
  const int error =
      ::posix_spawn(&program.pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  // While this process holds a write end, a reader would not see end of file even after the child
  // exits.
  if (!merge_error) {
    ::close(err[1]);
  }
  // posix_spawn returns its error code instead of setting errno.
  if (error != 0) {
    ::close(out[0]);
    if (!merge_error) {
      ::close(err[0]);
    }
    throw std::runtime_error("cannot start " + shown + ": " + std::strerror(error));
  }
  program.out_fd = out[0];
  program.err_fd = merge_error ? -1 : err[0];
  return program;
}

void read_to_end(int fd, const std::function<void(std::string_view)>& on_chunk) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    on_chunk(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace pelorin::testing
