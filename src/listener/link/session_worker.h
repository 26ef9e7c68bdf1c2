#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelorin {

// Runs the board's slow requests (opening the website or a mail, pressing a media key) off the
// session loop, one at a time and in the order asked, on a thread of its own that starts with
// the first request. A launch is refused while MAX_QUEUED_LAUNCHES launches wait, and a key
// press while MAX_QUEUED_KEY_PRESSES key presses wait. A job reports its own failures.
class SessionWorker {
 public:
  static constexpr std::size_t MAX_QUEUED_LAUNCHES = 4;
  static constexpr std::size_t MAX_QUEUED_KEY_PRESSES = 8;
  // At the end, queued jobs still start for this long; the one running then is waited for.
  static constexpr double FINISH_SECONDS = 1.0;

  enum class Kind { launch, key_press };

  SessionWorker() = default;
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // False (nothing queued) when the request is refused.
  bool post(Kind kind, std::function<void()> job);
  // Waits until nothing is queued or running.
  void wait_idle();

 private:
  struct Job {
    Kind kind;
    std::function<void()> run;
  };
  void _run();
  std::size_t _count(Kind kind) const;

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Job> _jobs;
  bool _busy = false;
  bool _closing = false;
  double _finish_by = 0.0;
  std::thread _thread;
};

}  // namespace pelorin
