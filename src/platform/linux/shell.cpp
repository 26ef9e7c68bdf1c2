// Opens addresses with xdg-open. The target goes in the argument vector, never through a
// shell, so no character of it can become a command.
#include "platform/shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

#include "common/background_job.h"

extern char** environ;

namespace pelorin::platform {
namespace {

// xdg-open usually hands the target over and exits at once; with some desktops it stays
// until the browser ends. Waiting this long tells a refusal from a handover without holding
// the caller (the serial loop) for long.
constexpr double XDG_OPEN_WAIT_SECONDS = 0.5;

class XdgShell : public Shell {
 public:
  bool open(const std::string& target) override {
    std::string program = "xdg-open";
    std::string argument = target;
    std::vector<char*> argv = {program.data(), argument.data(), nullptr};
    // The program starts with no signal blocked: the caller's thread keeps Ctrl-C and SIGTERM
    // away from itself, and a browser started from it must not inherit that.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    // Nor does it inherit the ignored SIGPIPE of this program.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      return false;
    }
    // The reaper owns its outcome, so returning before it finishes is safe.
    const auto outcome = start_background_job("ShellReaper", [pid] {
      int status = 0;
      pid_t waited = 0;
      do {
        waited = ::waitpid(pid, &status, 0);
      } while (waited < 0 && errno == EINTR);
      return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    // Still running after the wait: it has taken the target over.
    return !outcome->wait_for(XDG_OPEN_WAIT_SECONDS) || outcome->take();
  }
};

}  // namespace

std::unique_ptr<Shell> make_shell() {
  return std::make_unique<XdgShell>();
}

}  // namespace pelorin::platform
