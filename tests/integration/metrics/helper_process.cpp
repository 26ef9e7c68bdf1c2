/*
 * Re-executes the running program with one extra environment variable that picks a mode, so the
 * child burns CPU, holds memory or carries a name. The child reads that variable during static
 * initialization and enters an endless loop there, so it never gets to main. A pipe ties the two
 * sides together: its write end is passed by number in the environment, and the constructor blocks
 * until the child writes one byte after its setup. The child has no exit of its own once ready, so
 * the destructor kills and reaps it.
 */
#include "helper_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace pelorin::testing {
namespace {

constexpr const char* BURN_VARIABLE = "PELORIN_HELPER_BURN_THREADS";
constexpr const char* MEMORY_VARIABLE = "PELORIN_HELPER_MEMORY_MB";
constexpr const char* NAME_VARIABLE = "PELORIN_HELPER_NAME";
constexpr const char* READY_FD_VARIABLE = "PELORIN_HELPER_READY_FD";

void signal_ready() {
  if (const char* fd = std::getenv(READY_FD_VARIABLE)) {
    const char byte = 'R';
    [[maybe_unused]] auto written = ::write(std::atoi(fd), &byte, 1);
  }
}

// The calling thread is one of the burners, so the loop starts at 1: for threads = 3 it adds two
// workers. The volatile counters keep the loops from being optimized away.
[[noreturn]] void run_burner(int threads) {
  std::atomic<bool> forever{true};
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) {
    workers.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (forever.load(std::memory_order_relaxed)) {
        x = x + 1;
      }
    });
  }
  signal_ready();
  volatile std::uint64_t x = 0;
  for (;;) {
    x = x + 1;
  }
}

// A size of 0 makes mmap fail, so the child exits before signalling and the parent's constructor
// throws.
[[noreturn]] void run_memory(std::uint64_t megabytes) {
  const std::size_t bytes = megabytes * 1024 * 1024;
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    ::_exit(3);
  }
  std::memset(block, 0x5a, bytes);  // touched, so resident
  signal_ready();
  for (;;) {
    ::pause();
  }
}

// The kernel keeps at most 15 bytes of the name.
[[noreturn]] void run_named(const char* name) {
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  signal_ready();
  for (;;) {
    ::pause();
  }
}

// Runs before main in the helper copy; does nothing in the test itself.
const bool HELPER_MODE = [] {
  if (const char* threads = std::getenv(BURN_VARIABLE)) {
    run_burner(std::max(1, std::atoi(threads)));
  }
  if (const char* megabytes = std::getenv(MEMORY_VARIABLE)) {
    run_memory(std::strtoull(megabytes, nullptr, 10));
  }
  if (const char* name = std::getenv(NAME_VARIABLE)) {
    run_named(name);
  }
  return false;
}();

}  // namespace

HelperProcess::HelperProcess(const std::string& variable, const std::string& value) {
  (void)HELPER_MODE;
  int ready[2];
  if (::pipe(ready) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    env_text.emplace_back(*entry);
  }
  env_text.push_back(variable + "=" + value);
  env_text.push_back(std::string(READY_FD_VARIABLE) + "=" + std::to_string(ready[1]));
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  // Pointers are taken only once env_text is complete, since growing it could move the strings.
  for (auto& text : env_text) {
    env.push_back(text.data());
  }
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  const int rc = ::posix_spawn(&_pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  char byte = 0;
  // The parent's write end is closed by now, so a child that dies early gives end of file (0) here
  // instead of a hang.
  const auto got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (got != 1) {
    throw std::runtime_error("helper process did not start");
  }
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept : _pid(other._pid) {
  // With -1 the moved-from object's destructor leaves the child alone.
  other._pid = -1;
}

HelperProcess::~HelperProcess() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
}

HelperProcess HelperProcess::burn(int threads) {
  return HelperProcess(BURN_VARIABLE, std::to_string(threads));
}

HelperProcess HelperProcess::hold_memory(std::uint64_t megabytes) {
  return HelperProcess(MEMORY_VARIABLE, std::to_string(megabytes));
}

HelperProcess HelperProcess::named(const std::string& name) {
  return HelperProcess(NAME_VARIABLE, name);
}

}  // namespace pelorin::testing
