/*
 * Callers queue jobs under one mutex, and a single thread takes them from the front and runs each
 * with the mutex released. One condition variable signals new work, closing and idleness, so each
 * waiter checks its own condition again. The destructor sets a deadline and joins the thread.
 */
#include "listener/link/session_worker.h"

#include <algorithm>

#include "common/clock.h"
#include "common/named_thread.h"

namespace pelorin {

SessionWorker::~SessionWorker() {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
    _finish_by = monotonic_seconds() + FINISH_SECONDS;
  }
  _changed.notify_all();
  if (_thread.joinable()) {
    _thread.join();
  }
}

// Counts waiting jobs only, as the running one has left the queue; the caller holds _mutex.
std::size_t SessionWorker::_count(Kind kind) const {
  return static_cast<std::size_t>(std::count_if(
      _jobs.begin(), _jobs.end(), [kind](const Job& job) { return job.kind == kind; }));
}

bool SessionWorker::post(Kind kind, std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    if (kind == Kind::launch && _count(Kind::launch) >= MAX_QUEUED_LAUNCHES) {
      return false;
    }
    if (kind == Kind::key_press && _count(Kind::key_press) >= MAX_QUEUED_KEY_PRESSES) {
      return false;
    }
    _jobs.push_back({kind, std::move(job)});
    // Checked under the mutex, so two first requests cannot both start a thread.
    if (!_thread.joinable()) {
      _thread = start_named_thread("SessionWorker", [this] { _run(); });
    }
  }
  _changed.notify_all();
  return true;
}

void SessionWorker::wait_idle() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [this] { return _jobs.empty() && !_busy; });
}

void SessionWorker::_run() {
  std::unique_lock lock(_mutex);
  for (;;) {
    _changed.wait(lock, [this] { return !_jobs.empty() || _closing; });
    // An empty queue here means closing; past the deadline, jobs still queued are dropped unrun.
    if (_jobs.empty() || (_closing && monotonic_seconds() > _finish_by)) {
      _jobs.clear();
      _changed.notify_all();
      return;
    }
    Job job = std::move(_jobs.front());
    _jobs.pop_front();
    _busy = true;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // jobs report their own failures; nothing may end this thread early
    }
    lock.lock();
    _busy = false;
    _changed.notify_all();
  }
}

}  // namespace pelorin
