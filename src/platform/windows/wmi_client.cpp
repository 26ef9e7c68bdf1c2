/*
 * Runs WMI connections and queries as jobs on one dedicated thread and hands their results back to
 * the calling thread. connect() and query() wrap their work in a lambda; State::call puts it in a
 * single slot and waits, and State::run takes it out and runs it with the Session kept on that
 * thread's stack. An exception cannot cross threads by itself, so each job stores it in a shared
 * exception_ptr, which the caller rethrows. A query needs an earlier successful connect.
 */
#include "platform/windows/wmi_client.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/hardware_sensors.h"
#include "platform/wide_text.h"

namespace pelorin::platform::windows {
namespace {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // A copied pointer would be released twice for one reference.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  // Releases the held pointer first, because the COM call that receives this address overwrites it
  // and the old reference would leak.
  T** put() {
    reset();
    return &_ptr;
  }
  T* get() const { return _ptr; }
  T* operator->() const { return _ptr; }
  explicit operator bool() const { return _ptr != nullptr; }
  void reset() {
    if (_ptr) {
      _ptr->Release();
      _ptr = nullptr;
    }
  }

 private:
  T* _ptr = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : _text(SysAllocString(text.c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(_text); }
  BSTR get() const { return _text; }

 private:
  BSTR _text;
};

[[noreturn]] void fail(const std::string& what, HRESULT hr) {
  throw SensorError(what + " (" + status_code_text(hr) + ")");
}

// Types outside the list leave both fields empty, so a caller sees a property without a value
// rather than an error.
WmiValue value_of(const VARIANT& variant) {
  WmiValue value;
  switch (variant.vt) {
    case VT_BSTR:
      // By COM convention a null BSTR is an empty string, so the text is present but empty.
      value.text = narrow(variant.bstrVal ? variant.bstrVal : L"");
      break;
    case VT_R4:
      value.number = variant.fltVal;
      break;
    case VT_R8:
      value.number = variant.dblVal;
      break;
    case VT_I4:
      value.number = variant.lVal;
      break;
    case VT_UI4:
      value.number = variant.ulVal;
      break;
    case VT_I2:
      value.number = variant.iVal;
      break;
    default:
      break;  // VT_NULL and anything else: no value
  }
  return value;
}

// What lives on the WMI thread.
struct Session {
  ComRef<IWbemLocator> locator;
  ComRef<IWbemServices> services;
};

}  // namespace

// Shared by the caller and the worker; mutex guards job, busy and stop. The condition variable
// signals both ways: a new job or a stop to the worker, a finished job to the caller.
struct WmiClient::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void(Session&)> job;
  // Set when a job is queued and cleared when it returns, so it stays true after the caller has
  // timed out.
  bool busy = false;
  bool stop = false;
  std::thread thread;

  void run() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The enclosing block ends before CoUninitialize, since COM pointers must be released while
      // the apartment still exists. The lock, declared later, is released before the session is
      // destroyed.
      Session session;
      std::unique_lock lock(mutex);
      while (true) {
        // A job queued before the stop is still run; the loop then ends at the check below it.
        changed.wait(lock, [this] { return stop || job; });
        if (!job) {
          break;  // stopped with nothing to do
        }
        auto current = std::move(job);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly for the
        // next test of job.
        job = nullptr;
        // The mutex is free while the provider works, so that another call can see busy and fail
        // at once, and close() does not block.
        lock.unlock();
        current(session);
        lock.lock();
        busy = false;
        changed.notify_all();
        if (stop) {
          break;
        }
      }
    }
    // Only a successful CoInitializeEx may be balanced by CoUninitialize.
    if (SUCCEEDED(init)) {
      CoUninitialize();
    }
  }

  // Runs the job on the thread and waits for it up to `timeout`.
  void call(std::function<void(Session&)> work, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (stop) {
      throw SensorError("the WMI connection is closed");
    }
    if (busy) {
      throw SensorError("an earlier WMI call has not ended yet");
    }
    busy = true;
    job = std::move(work);
    changed.notify_all();
    // A time-out ends the wait but not the job, which runs on. Jobs must therefore capture values
    // or shared pointers, never references to the caller's locals.
    if (!changed.wait_for(lock, timeout, [this] { return !busy; })) {
      throw SensorError("no answer from WMI within " + std::to_string(timeout.count()) + " ms");
    }
  }
};

WmiClient::WmiClient(std::chrono::milliseconds timeout)
    : _state(std::make_shared<State>()), _timeout(timeout) {
  // The thread holds the state, so a call that never ends outlives this object safely.
  _state->thread = std::thread([state = _state] { state->run(); });
}

WmiClient::~WmiClient() {
  close();
}

// A second call finds no joinable thread and does nothing, because the first one moved it out.
// That move also lets a detached worker be the last owner of State: destroying a joinable
// std::thread would terminate the program.
void WmiClient::close() {
  std::thread thread;
  bool stuck = false;
  {
    std::lock_guard lock(_state->mutex);
    _state->stop = true;
    stuck = _state->busy;
    thread = std::move(_state->thread);
    _state->changed.notify_all();
  }
  // Joined outside the lock, as the worker needs the mutex to see the stop and leave.
  if (thread.joinable()) {
    if (stuck) {
      thread.detach();  // it ends when the provider answers, or with the process
    } else {
      thread.join();
    }
  }
}

void WmiClient::connect(const std::wstring& name_space) {
  auto error = std::make_shared<std::exception_ptr>();
  _state->call(
      [name_space, error](Session& session) {
        try {
          // Dropped first, so that a failed connection leaves no old one for query() to use.
          session.services.reset();
          // The locator is kept and serves later attempts, such as one with a second namespace.
          if (!session.locator) {
            const HRESULT hr =
                CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                 reinterpret_cast<void**>(session.locator.put()));
            if (FAILED(hr)) {
              fail("WMI is not available", hr);
            }
          }
          const Bstr path(name_space);
          const HRESULT hr = session.locator->ConnectServer(
              path.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, session.services.put());
          if (FAILED(hr)) {
            fail("WMI namespace " + narrow(name_space) + " not found", hr);
          }
          // Local calls as the caller; a provider without proxy (in-process) refuses, harmlessly.
          CoSetProxyBlanket(session.services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                            RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                            EOAC_NONE);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      _timeout);
  // Reached only when the job ended in time; on a time-out call() itself has thrown.
  if (*error) {
    std::rethrow_exception(*error);
  }
}

std::vector<WmiRow> WmiClient::query(const std::wstring& wql,
                                     const std::vector<std::string>& properties) {
  auto error = std::make_shared<std::exception_ptr>();
  auto rows = std::make_shared<std::vector<WmiRow>>();
  // Taken before the job is queued, so one limit covers the query and all its rows.
  const auto deadline = std::chrono::steady_clock::now() + _timeout;
  _state->call(
      [wql, properties, error, rows, deadline](Session& session) {
        try {
          if (!session.services) {
            throw SensorError("not connected to WMI");
          }
          const Bstr language(L"WQL");
          const Bstr text(wql);
          ComRef<IEnumWbemClassObject> results;
          // Returns without waiting for results, so an error in the query may first appear in Next
          // below.
          HRESULT hr = session.services->ExecQuery(
              language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
              nullptr, results.put());
          if (FAILED(hr)) {
            fail("WMI query failed", hr);
          }
          std::vector<std::wstring> names;
          for (const auto& property : properties) {
            names.push_back(widen(property));
          }
          while (true) {
            // With a limit of 2000 ms and 1500 ms already used, Next may wait 500 ms at most.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A negative rest must not reach Next, where -1 is WBEM_INFINITE.
            if (left.count() <= 0) {
              throw SensorError("WMI query timed out");
            }
            ComRef<IWbemClassObject> row;
            ULONG returned = 0;
            hr = results->Next(static_cast<LONG>(left.count()), 1, row.put(), &returned);
            // A success code, so the FAILED test below would let it through.
            if (hr == WBEM_S_TIMEDOUT) {
              throw SensorError("WMI query timed out");
            }
            if (FAILED(hr)) {
              fail("WMI query failed", hr);
            }
            if (returned == 0 || !row) {
              break;  // WBEM_S_FALSE: no more rows
            }
            WmiRow out;
            for (std::size_t i = 0; i < names.size(); ++i) {
              VARIANT variant;
              VariantInit(&variant);
              // A property that Get refuses is missing from the row, while a NULL one is present
              // with neither text nor number.
              if (SUCCEEDED(row->Get(names[i].c_str(), 0, &variant, nullptr, nullptr))) {
                out[properties[i]] = value_of(variant);
              }
              // Frees the string that Get allocated.
              VariantClear(&variant);
            }
            rows->push_back(std::move(out));
          }
        } catch (...) {
          *error = std::current_exception();
        }
      },
      _timeout);
  if (*error) {
    std::rethrow_exception(*error);
  }
  return std::move(*rows);
}

// Puts a backslash before each backslash and single quote: a\b'c becomes 'a\\b\'c'.
std::wstring wql_literal(const std::wstring& text) {
  std::wstring out = L"'";
  for (const wchar_t c : text) {
    if (c == L'\\' || c == L'\'') {
      out += L'\\';
    }
    out += c;
  }
  return out + L"'";
}

// The cast makes a negative HRESULT print as its bit pattern: -2147217394 gives 0x8004100E. That
// takes 11 of the 16 bytes, terminator included.
std::string status_code_text(long hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

}  // namespace pelorin::platform::windows
