// The port monitor on its own thread: a watched link made or replaced, its stopping while
// arrivals keep coming, and tty arrivals told by the kernel and by a udev daemon (a private one,
// started here with no rules in its own mount namespace, where the machine runs none).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/pty_board.h"
#include "platform/linux/port_monitor_linux.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr auto ARRIVAL_DEADLINE = std::chrono::seconds(10);

using TempFolder = test::TempDir;

// What the monitor told, from its thread.
class Arrivals {
 public:
  PortArrivalCallback callback() {
    return [this](const std::string& device) {
      {
        std::lock_guard lock(_mutex);
        _devices.push_back(device);
      }
      _changed.notify_all();
    };
  }

  // Waits until device has been told at least count times in all.
  bool wait_for(const std::string& device, std::size_t count = 1,
                steady_clock::duration timeout = ARRIVAL_DEADLINE) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(_devices.begin(), _devices.end(), device)) >=
             count;
    });
  }

  std::vector<std::string> devices() {
    std::lock_guard lock(_mutex);
    return _devices;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _devices;
};

TEST(PortMonitor, TellsOfTheWatchedLinkEachTimeItIsMadeOrReplaced) {
  TempFolder folder;
  fakes::PtyBoard board;
  const std::string link = (folder.path() / "board").string();
  Arrivals arrivals;
  auto monitor = make_linux_port_monitor(link, arrivals.callback(), DeviceEventSource::none);
  ASSERT_NE(monitor, nullptr);

  fs::create_symlink(board.slave_path(), link);
  ASSERT_TRUE(arrivals.wait_for(link, 1)) << "the link was made";
  fs::remove(link);
  fs::create_symlink(board.slave_path(), link);
  ASSERT_TRUE(arrivals.wait_for(link, 2)) << "the link was made again after an unplug";
  fs::create_symlink("/dev/null", link + ".new");
  fs::rename(link + ".new", link);
  ASSERT_TRUE(arrivals.wait_for(link, 3)) << "the link was replaced in one step";
  monitor.reset();
  for (const auto& device : arrivals.devices()) {
    EXPECT_EQ(device, link);
  }
}

TEST(PortMonitor, WaitsForFoldersThatDoNotExistYet) {
  TempFolder folder;
  fakes::PtyBoard board;
  const fs::path link = folder.path() / "dev/serial/by-id/usb-1a86_USB_Serial-if00-port0";
  Arrivals arrivals;
  auto monitor =
      make_linux_port_monitor(link.string(), arrivals.callback(), DeviceEventSource::none);
  ASSERT_NE(monitor, nullptr);
  fs::create_directories(link.parent_path());
  fs::create_symlink(board.slave_path(), link);
  EXPECT_TRUE(arrivals.wait_for(link.string()));
}

TEST(PortMonitor, NothingToWatchGivesNoMonitor) {
  Arrivals arrivals;
  EXPECT_EQ(make_linux_port_monitor("", arrivals.callback(), DeviceEventSource::none), nullptr);
}

// Monitors are destroyed while a link keeps coming and going: no callback may run during or
// after the destructor (the callback's plain counter is read after it, which TSan checks).
TEST(PortMonitor, StopsSafelyWhileArrivalsKeepComing) {
  TempFolder folder;
  fakes::PtyBoard board;
  const fs::path link = folder.path() / "board";
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    std::error_code ignored;
    while (churning) {
      fs::create_symlink(board.slave_path(), link, ignored);
      fs::remove(link, ignored);
    }
  });
  constexpr int ROUNDS = 30;
  int rounds_with_callbacks = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    std::mutex mutex;
    std::condition_variable called;
    int entered = 0;    // under mutex
    int completed = 0;  // the monitor's thread only, until its destructor returned
    std::atomic<bool> destroyed{false};
    std::atomic<bool> called_late{false};
    auto monitor = make_linux_port_monitor(
        link.string(),
        [&](const std::string&) {
          if (destroyed) {
            called_late = true;
          }
          {
            std::lock_guard lock(mutex);
            ++entered;
          }
          called.notify_all();
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
          ++completed;
        },
        DeviceEventSource::none);
    ASSERT_NE(monitor, nullptr);
    {
      std::unique_lock lock(mutex);
      if (called.wait_for(lock, ARRIVAL_DEADLINE, [&] { return entered > 0; })) {
        ++rounds_with_callbacks;
      }
    }
    monitor.reset();
    destroyed = true;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(entered, completed) << "a callback was still running after the destructor";
    }
    EXPECT_FALSE(called_late);
  }
  churning = false;
  churn.join();
  EXPECT_EQ(rounds_with_callbacks, ROUNDS) << "every monitor was stopped amid arrivals";
}

// A tty whose "add" message can be asked for by writing its uevent file (root only).
std::optional<std::string> writable_uevent_tty() {
  for (const char* name : {"ttyS0", "tty0", "ttyS1", "tty1"}) {
    const fs::path uevent = fs::path("/sys/class/tty") / name / "uevent";
    if (::access(uevent.c_str(), W_OK) == 0) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// False when the kernel refused the request (sysfs read-only or no privilege here).
bool trigger_add(const std::string& tty) {
  std::ofstream uevent(fs::path("/sys/class/tty") / tty / "uevent");
  uevent << "add\n";
  uevent.flush();
  return static_cast<bool>(uevent);
}

// A tty whose "add" message this process may ask for, or a text telling why there is none.
std::optional<std::string> triggerable_tty(std::string& why_not) {
  auto tty = writable_uevent_tty();
  if (!tty) {
    why_not = "needs root: no /sys/class/tty/*/uevent is writable here";
  } else if (!trigger_add(*tty)) {
    why_not = "the kernel refused a uevent request for " + *tty;
    return std::nullopt;
  }
  return tty;
}

// Asks for the tty's "add" message every half second until the monitor told of it: a daemon
// that has only just started may not have been listening to the first one.
bool trigger_until_told(const std::string& tty, Arrivals& arrivals) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < deadline) {
    trigger_add(tty);
    if (arrivals.wait_for("/dev/" + tty, 1, std::chrono::milliseconds(500))) {
      return true;
    }
  }
  return false;
}

TEST(PortMonitorNetlink, KernelMessagesTellOfAnAddedTty) {
  std::string why_not;
  const auto tty = triggerable_tty(why_not);
  if (!tty) {
    GTEST_SKIP() << why_not << ": the kernel message path is not exercised";
  }
  Arrivals arrivals;
  auto monitor = make_linux_port_monitor("", arrivals.callback(), DeviceEventSource::kernel);
  ASSERT_NE(monitor, nullptr) << "no netlink socket for kernel messages";
  EXPECT_TRUE(trigger_until_told(*tty, arrivals));
}

// A udev daemon with no rules in a mount namespace of its own (private /run, /dev and rules
// folders), so that it changes nothing on the machine and only relays kernel messages as udev
// messages.
class PrivateUdevDaemon {
 public:
  static std::optional<std::string> binary() {
    for (const char* path : {"/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"}) {
      if (::access(path, X_OK) == 0) {
        return std::string(path);
      }
    }
    return std::nullopt;
  }

  explicit PrivateUdevDaemon(const std::string& udevd) {
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /run; mkdir -p /run/udev; "
        "for d in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d "
        "/usr/local/lib/udev/rules.d; do if [ -d $d ]; then mount -t tmpfs tmpfs $d; fi; done; "
        "mount -t tmpfs tmpfs /dev; exec " +
        udevd + " --resolve-names=never --children-max=1";
    _program = testing::spawn_with_pipes(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, true);
    _reader = std::thread([this] {
      testing::read_to_end(_program.out_fd, [this](std::string_view chunk) {
        std::lock_guard lock(_mutex);
        _output.append(chunk);
      });
    });
  }
  ~PrivateUdevDaemon() {
    if (_program.pid > 0) {
      ::kill(_program.pid, SIGTERM);
      ::waitpid(_program.pid, nullptr, 0);
    }
    _reader.join();
  }

  // Its control socket, seen through its own root, tells that it listens.
  bool wait_until_listening() {
    const fs::path control = "/proc/" + std::to_string(_program.pid) + "/root/run/udev/control";
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
      std::error_code error;
      if (fs::exists(control, error)) {
        return true;
      }
      int status = 0;
      if (::waitpid(_program.pid, &status, WNOHANG) == _program.pid) {
        _program.pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string output() {
    std::lock_guard lock(_mutex);
    return _output;
  }

 private:
  testing::SpawnedProgram _program;
  std::thread _reader;
  std::mutex _mutex;
  std::string _output;
};

TEST(PortMonitorNetlink, UdevMessagesTellOfAnAddedTty) {
  std::string why_not;
  const auto tty = triggerable_tty(why_not);
  if (!tty) {
    GTEST_SKIP() << why_not << ": the udev message path is not exercised";
  }
  const bool system_udev_runs = fs::exists("/run/udev/control");
  std::optional<PrivateUdevDaemon> daemon;
  if (!system_udev_runs) {
    const auto udevd = PrivateUdevDaemon::binary();
    if (!udevd) {
      GTEST_SKIP() << "no udev daemon runs and systemd-udevd is not installed: the udev "
                      "message path is not exercised";
    }
    daemon.emplace(*udevd);
    if (!daemon->wait_until_listening()) {
      GTEST_SKIP() << "needs root: a private udev daemon could not start (it needs unshare "
                      "and mount rights): the udev message path is not exercised. Its output: "
                   << daemon->output();
    }
  }
  Arrivals arrivals;
  auto monitor = make_linux_port_monitor("", arrivals.callback(), DeviceEventSource::udev);
  ASSERT_NE(monitor, nullptr) << "no netlink socket for udev messages";
  EXPECT_TRUE(trigger_until_told(*tty, arrivals))
      << (daemon ? "private udevd: " + daemon->output() : std::string("system udevd"));
}

}  // namespace
}  // namespace pelorin::platform
