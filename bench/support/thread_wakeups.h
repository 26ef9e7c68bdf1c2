#pragma once

// Wake-ups of a running process by thread name: the voluntary context switches of each of its
// threads between two readings of /proc/<pid>/task.

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::bench {

// Thread id -> (name, voluntary switches so far).
using ThreadSwitches = std::map<std::string, std::pair<std::string, long long>>;

inline ThreadSwitches read_thread_switches(pid_t pid) {
  constexpr std::string_view KEY = "voluntary_ctxt_switches:";
  ThreadSwitches threads;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(KEY, 0) == 0) {
        threads[task.path().filename().string()] = {name, std::stoll(line.substr(KEY.size()))};
      }
    }
  }
  return threads;
}

// One indented line of the threads that woke, busiest first, with their share per second;
// threads of one name are summed. A thread that ended within the window is not counted.
inline void print_thread_wakeups(const ThreadSwitches& before, const ThreadSwitches& after,
                                 double window_seconds) {
  std::map<std::string, long long> by_name;
  for (const auto& [tid, entry] : after) {
    const auto earlier = before.find(tid);
    by_name[entry.first] += entry.second - (earlier == before.end() ? 0 : earlier->second.second);
  }
  std::vector<std::pair<std::string, long long>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::printf("  by thread:");
  const char* separator = " ";
  for (const auto& [name, switches] : sorted) {
    std::printf("%s%s %.1f", separator, name.c_str(),
                static_cast<double>(switches) / window_seconds);
    separator = ", ";
  }
  std::printf(" per second\n");
}

}  // namespace pelorin::bench
