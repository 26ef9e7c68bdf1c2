#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::bench {

// Starts a program (looked up on PATH) with exactly this environment, stdin from /dev/null and
// stdout and stderr into the log file; -1 when it cannot start.
inline pid_t spawn_logged(std::vector<std::string> argv_texts, std::vector<std::string> env_texts,
                          const std::string& log) {
  std::vector<char*> args;
  args.reserve(argv_texts.size() + 1);
  for (auto& text : argv_texts) {
    args.push_back(text.data());
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& text : env_texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// The daemon of the same build as the benchmark at `self` (bench/<group>/<name>).
inline std::filesystem::path daemon_beside(const char* self) {
  return std::filesystem::absolute(self).parent_path().parent_path().parent_path() /
         "src/daemon/pelorin-daemon";
}

}  // namespace pelorin::bench
