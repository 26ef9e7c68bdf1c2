/*
 * Gives tests two sources of process rows. The snapshot reads a State that it shares with the
 * test, so rows, failures and call records stay reachable after the snapshot itself has been
 * handed to its owner. The counters keep their data in plain public fields instead, with no lock.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process_snapshot.h"

namespace pelorin::testing {

// A snapshot whose rows the test sets; details come from a map.
class FakeSnapshot : public platform::ProcessSnapshot {
 public:
  struct State {
    std::mutex mutex;
    std::vector<platform::ProcessSample> rows;
    std::map<std::int64_t, platform::ProcessDetails> details;
    std::vector<std::int64_t> detail_calls;
    std::atomic<int> samples{0};
    bool fail = false;
    std::function<void()> on_sample;  // runs inside sample(), outside the mutex
  };
  explicit FakeSnapshot(std::shared_ptr<State> state) : _state(std::move(state)) {}

  std::vector<platform::ProcessSample> sample() override {
    ++_state->samples;
    // The hook runs before the lock is taken, so it may lock the mutex itself and change the rows
    // this same call returns.
    if (_state->on_sample) {
      _state->on_sample();
    }
    std::lock_guard guard(_state->mutex);
    if (_state->fail) {
      throw platform::ProcessSnapshotError("snapshot failed");
    }
    return _state->rows;
  }
  platform::ProcessDetails details(std::int64_t pid) override {
    std::lock_guard guard(_state->mutex);
    // Recorded before the lookup, so a pid without details is listed too.
    _state->detail_calls.push_back(pid);
    const auto it = _state->details.find(pid);
    return it == _state->details.end() ? platform::ProcessDetails{} : it->second;
  }
  std::string description() const override { return "fake snapshot"; }

 private:
  std::shared_ptr<State> _state;
};

class FakeCounters : public platform::ProcessCounters {
 public:
  std::vector<platform::ProcessInfo> iterate() override {
    ++iterations;
    return rows;
  }
  std::string status(std::int64_t pid) override {
    const auto it = statuses.find(pid);
    // A pid with no entry acts like a process that ended between listing and status query.
    if (it == statuses.end()) {
      throw platform::ProcessSnapshotError("gone");
    }
    return it->second;
  }
  unsigned logical_cpu_count() override { return cpus; }
  std::string name() const override { return "fake counters"; }

  std::vector<platform::ProcessInfo> rows;
  std::map<std::int64_t, std::string> statuses;
  unsigned cpus = 4;
  int iterations = 0;
};

}  // namespace pelorin::testing
