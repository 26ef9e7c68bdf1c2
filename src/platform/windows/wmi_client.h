#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform::windows {

// One property of a WMI row: its text, or its number.
struct WmiValue {
  std::optional<std::string> text;
  std::optional<double> number;
};
using WmiRow = std::map<std::string, WmiValue>;

// WMI on a thread of its own (multithreaded apartment), so that a provider that never answers
// costs the caller one time-out and not its thread: every call waits at most `timeout`, and
// while a call that timed out still runs the next ones fail at once. Connections are made and
// kept on that thread. Every failure is a SensorError.
class WmiClient {
 public:
  explicit WmiClient(std::chrono::milliseconds timeout);
  ~WmiClient();
  WmiClient(const WmiClient&) = delete;
  WmiClient& operator=(const WmiClient&) = delete;

  // Connects to a namespace (`root\...`) and keeps the connection for query().
  void connect(const std::wstring& name_space);
  // The named properties of every row that the WQL query selects.
  std::vector<WmiRow> query(const std::wstring& wql, const std::vector<std::string>& properties);
  // Ends the thread; later calls fail.
  void close();

  struct State;

 private:
  std::shared_ptr<State> _state;
  std::chrono::milliseconds _timeout;
};

// A WQL string literal for `text`.
std::wstring wql_literal(const std::wstring& text);

// "0x8004100E" for an HRESULT.
std::string status_code_text(long hr);

}  // namespace pelorin::platform::windows
