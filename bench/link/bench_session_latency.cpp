// Board-to-host round trip over a real pseudo-terminal ("REQ:VOL" -> "VOL_SYNC:"), and the
// host's CPU time while the session idles.
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/line_printer.h"
#include "fakes/fake_roles.h"
#include "listener/link/session_loop.h"
#include "platform/serial_port.h"

namespace {

using namespace pelorin;
using WallClock = std::chrono::steady_clock;

// The session trips and the bare baseline use the same count, so their percentiles compare like
// with like. With 1000 values the p99 has ten larger ones above it.
constexpr int ROUND_TRIPS = 1000;
constexpr double IDLE_SECONDS = 5.0;

// Forwards to the real port and counts the passes (one wait per pass).
class CountingPort : public platform::SerialPort {
 public:
  explicit CountingPort(platform::SerialPort& port) : _port(port) {}
  std::size_t bytes_waiting() override { return _port.bytes_waiting(); }
  std::string read_line() override { return _port.read_line(); }
  bool wait_for_input(double t) override {
    // Counted before the wait begins, so a pass that is still blocked is already included.
    ++passes;
    return _port.wait_for_input(t);
  }
  void interrupt_wait() override { _port.interrupt_wait(); }
  void cancel() override { _port.cancel(); }
  void write(std::string_view bytes) override { _port.write(bytes); }
  void flush() override { _port.flush(); }
  bool is_open() const override { return _port.is_open(); }
  void close() override { _port.close(); }
  const std::string& name() const override { return _port.name(); }
  // Atomic because the session thread increments it while main reads it before and after the idle
  // window.
  std::atomic<long> passes{0};

 private:
  // Not owned: the wrapped port must outlive this object, which main ensures by declaring it
  // first.
  platform::SerialPort& _port;
};

// Reads the master side until a line beginning with prefix has arrived.
bool read_until(int master, const std::string& prefix, std::string& pending) {
  char buffer[4096];
  for (;;) {
    // Lines left over from an earlier read are checked before polling, since their bytes will not
    // make the descriptor readable again. Each complete line is erased whether it matches or not;
    // what follows a hit stays in pending for the next call.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const bool hit = pending.compare(0, prefix.size(), prefix) == 0;
      pending.erase(0, end + 1);
      if (hit) {
        return true;
      }
    }
    pollfd pfd{master, POLLIN, 0};
    // The 5 s limit applies to each wait, not to the whole call: any input that arrives starts it
    // anew.
    if (::poll(&pfd, 1, 5000) <= 0) {
      return false;
    }
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Discards what is readable now and returns without blocking, thanks to the zero poll timeout.
// Text already held in a caller's pending string is untouched.
void drain(int master) {
  char buffer[4096];
  pollfd pfd{master, POLLIN, 0};
  while (::poll(&pfd, 1, 0) > 0 && ::read(master, buffer, sizeof buffer) > 0) {
  }
}

// User plus system time of all threads in the process, main's own work included.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the CPU clock of another thread, so it must be called before that thread is joined. A
// failure yields 0.0.
double thread_cpu_seconds(std::thread& thread) {
  clockid_t id{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) {
    return 0.0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

// The same round trip against a bare echo thread blocked in poll(): what the pty and the
// scheduler cost by themselves on this machine.
std::vector<double> raw_pty_round_trips() {
  int master = -1;
  int slave = -1;
  std::vector<double> out;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return out;
  }
  // Raw mode matters here: in the default mode the terminal layer itself would echo the request,
  // and the reply could arrive without the echo thread having run.
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  std::thread echo([slave] {
    char buffer[64];
    for (;;) {
      pollfd pfd{slave, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      const ssize_t n = ::read(slave, buffer, sizeof buffer);
      // A leading 'Q' ends the thread; requests start with 'R', so they cannot be mistaken for it.
      if (n <= 0 || buffer[0] == 'Q' || ::write(slave, buffer, static_cast<std::size_t>(n)) < 0) {
        return;
      }
    }
  });
  char buffer[64];
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    // Pauses of 200 to 9199 us in a fixed, scattered order (200, 8119, 7038, ...), the same as in
    // the session's trips.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 7919) % 9000));
    const auto start = WallClock::now();
    if (::write(master, "REQ:VOL\n", 8) != 8) {
      break;
    }
    // The echo may come back in pieces, so bytes are counted until all 8 are there.
    for (ssize_t got = 0; got < 8;) {
      pollfd pfd{master, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got += n;
    }
    out.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - start).count());
  }
  // The echo thread waits without a timeout, so this byte has to go out before the join.
  [[maybe_unused]] const ssize_t n = ::write(master, "Q", 1);
  echo.join();
  ::close(master);
  ::close(slave);
  return out;
}

// CPU share of a thread that does nothing but wait 10 ms at a time: the floor under any loop
// that must end a pass within 10 ms.
double bare_wait_loop_percent(double seconds) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done) {
      ::poll(nullptr, 0, 10);
    }
  });
  // Both readings are taken while the waiter still runs; its clock is gone after the join.
  const double before = thread_cpu_seconds(waiter);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = thread_cpu_seconds(waiter) - before;
  done = true;
  waiter.join();
  return 100.0 * used / seconds;
}

}  // namespace

int main() {
  set_line_sink([](std::string_view) {});
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "openpty failed\n");
    return 1;
  }
  auto real = platform::open_serial_port(name, 460800, 0.02);
  CountingPort port(*real);
  fakes::FakeWorld world;
  Event stop;
  SessionDeps deps = world.deps();
  // Captures main's locals by reference, so it must be joined before they go away. The catch is
  // needed because an exception leaving a thread function terminates the process.
  std::thread session([&] {
    try {
      run_session(port, deps, &stop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "session failed: %s\n", e.what());
    }
  });

  // Shared by the greeting and every trip, so that bytes read beyond a matched line are not lost.
  std::string pending;
  // Waiting for the greeting keeps the session's start-up out of the first trip's time.
  if (!read_until(master, "TIME:", pending)) {
    std::fprintf(stderr, "no greeting\n");
    return 1;
  }
  std::vector<double> latencies_ms;
  latencies_ms.reserve(ROUND_TRIPS);
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    // Start each trip at a random point of the pass, as a real board would.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 7919) % 9000));
    const auto start = WallClock::now();
    if (::write(master, "REQ:VOL\n", 8) != 8 || !read_until(master, "VOL_SYNC:", pending)) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      return 1;
    }
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(WallClock::now() - start).count());
  }

  drain(master);
  const long passes_before = port.passes.load();
  const double cpu_before = cpu_seconds();
  const double thread_cpu_before = thread_cpu_seconds(session);
  const auto idle_start = WallClock::now();
  // Idle: only heartbeats and volume polls; the board side reads now and then.
  while (std::chrono::duration<double>(WallClock::now() - idle_start).count() < IDLE_SECONDS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain(master);
  }
  // Measured rather than assumed: the loop checks the clock only between 500 ms sleeps and so
  // overruns IDLE_SECONDS a little.
  const double idle_wall = std::chrono::duration<double>(WallClock::now() - idle_start).count();
  const double idle_cpu = cpu_seconds() - cpu_before;
  const double idle_thread_cpu = thread_cpu_seconds(session) - thread_cpu_before;
  const long idle_passes = port.passes.load() - passes_before;

  // The flag is set before the wait is interrupted; the other way round, the session could wake,
  // find no stop and wait again.
  stop.set();
  port.interrupt_wait();
  session.join();
  ::close(master);
  ::close(slave);

  std::printf("bench_session_latency: REQ:VOL -> VOL_SYNC over a pseudo-terminal, %d trips\n",
              ROUND_TRIPS);
  std::printf("  p50 %.3f ms   p99 %.3f ms   max %.3f ms   (goal p99 <= 2 ms)\n",
              percentile(latencies_ms, 0.50), percentile(latencies_ms, 0.99),
              percentile(latencies_ms, 1.0));
  // Runs after the session has ended, so the two do not compete for the CPU.
  const std::vector<double> raw = raw_pty_round_trips();
  if (!raw.empty()) {
    std::printf("  baseline, bare pty echo: p50 %.3f ms   p99 %.3f ms\n", percentile(raw, 0.50),
                percentile(raw, 0.99));
  }
  std::printf(
      "  idle %.2f s, %ld passes: session thread CPU %.4f s = %.3f %% of one core"
      " (goal < 0.5 %%); whole process %.3f %%\n",
      idle_wall, idle_passes, idle_thread_cpu, 100.0 * idle_thread_cpu / idle_wall,
      100.0 * idle_cpu / idle_wall);
  std::printf("  baseline, bare 10 ms wait loop: %.3f %% of one core\n",
              bare_wait_loop_percent(IDLE_SECONDS / 2));
  // For example, 0.01 s of thread time over 500 passes is 20 us each; zero passes print 0 instead
  // of dividing by zero.
  std::printf("  CPU per idle pass: %.1f us\n",
              idle_passes > 0 ? 1e6 * idle_thread_cpu / static_cast<double>(idle_passes) : 0.0);
  // A missed goal does not change the exit status; only a failed set-up or round trip returns 1.
  return 0;
}
