#pragma once

// Helpers for Windows Runtime calls: owning pointers and strings, the thread's Runtime
// apartment, and waiting for an asynchronous operation with a time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media_session.h"
#include "platform/windows/winrt_media_abi.h"

namespace pelorin::platform::windows {

struct RtReleaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using RtPtr = std::unique_ptr<T, RtReleaser>;

// "Class not registered (0x80040154)".
std::string hresult_text(HRESULT result);

// Throws MediaSessionError "{what}: {hresult_text}" when `result` failed.
void check_runtime(const char* what, HRESULT result);

// Asks `object` for another of its interfaces; throws MediaSessionError when it has none.
template <typename T>
RtPtr<T> query(IUnknown* object, const GUID& iid, const char* what) {
  void* raw = nullptr;
  check_runtime(what, object->QueryInterface(iid, &raw));
  return RtPtr<T>(static_cast<T*>(raw));
}

// An HSTRING owned until destruction.
class RtString {
 public:
  RtString() = default;
  explicit RtString(const wchar_t* text);
  RtString(const RtString&) = delete;
  RtString& operator=(const RtString&) = delete;
  ~RtString();
  HSTRING get() const { return _value; }
  HSTRING* put();
  // UTF-8; empty for a null string.
  std::string utf8() const;

 private:
  HSTRING _value = nullptr;
};

// The calling thread in the Runtime's multithreaded apartment for the life of the object. A
// thread that already has another apartment keeps it (failure() says so); only a successful
// initialisation is undone.
class RuntimeApartment {
 public:
  RuntimeApartment();
  RuntimeApartment(const RuntimeApartment&) = delete;
  RuntimeApartment& operator=(const RuntimeApartment&) = delete;
  ~RuntimeApartment();
  const std::optional<std::string>& failure() const { return _failure; }

 private:
  bool _initialised = false;
  std::optional<std::string> _failure;
};

// What a completion handler tells its waiter.
class CompletionSignal {
 public:
  void complete(AsyncStatus status);
  // Waits until completion, the time-out, or `cancelled`; the status when completed.
  std::optional<AsyncStatus> wait(double timeout_seconds, const std::atomic<bool>* cancelled);

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::optional<AsyncStatus> _status;
};

// COM objects end through their own Release(), never through a base pointer's destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The IUnknown of a handler that the Runtime may call on any thread: it answers IUnknown,
// IAgileObject (so it needs no marshalling) and its own parameterized IID, and deletes itself
// with its last reference. Starts with one reference, the creator's.
template <typename Interface>
class AgileHandler : public Interface {
 public:
  explicit AgileHandler(const GUID& iid) : _iid(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, abi::IID_AGILE_OBJECT) ||
        IsEqualGUID(iid, _iid)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  virtual ~AgileHandler() = default;

 private:
  GUID _iid;
  std::atomic<ULONG> _references{1};
};

// AsyncOperationCompletedHandler<T>: the operation may complete on any thread. It only
// signals; the waiter reads the result.
template <typename T>
class CompletionHandler final : public AgileHandler<abi::IAsyncOperationCompletedHandler<T>> {
 public:
  CompletionHandler(const GUID& iid, std::shared_ptr<CompletionSignal> signal)
      : AgileHandler<abi::IAsyncOperationCompletedHandler<T>>(iid), _signal(std::move(signal)) {}

  HRESULT STDMETHODCALLTYPE Invoke(abi::IAsyncOperation<T>*, AsyncStatus status) override {
    _signal->complete(status);
    return S_OK;
  }

 private:
  ~CompletionHandler() override = default;
  std::shared_ptr<CompletionSignal> _signal;
};

#pragma GCC diagnostic pop

// Cancels the operation (through IAsyncInfo); false when it cannot be asked.
bool cancel_operation(IUnknown* operation);
// The error of a failed operation.
HRESULT operation_error(IUnknown* operation);

// Waits for `operation` (taking it over) with an agile completion handler, at most
// `timeout_seconds` and only while `cancelled` (when given) stays false; on the time-out or
// cancellation the operation is cancelled and MediaSessionError thrown. Returns the result.
template <typename T>
T await_operation(RtPtr<abi::IAsyncOperation<T>> operation, const abi::ParameterizedIid& handler,
                  const char* what, double timeout_seconds,
                  const std::atomic<bool>* cancelled = nullptr) {
  auto signal = std::make_shared<CompletionSignal>();
  auto* callback = new CompletionHandler<T>(handler.iid, signal);
  const HRESULT put = operation->put_Completed(callback);
  callback->Release();  // the operation holds its own reference
  check_runtime(what, put);
  const std::optional<AsyncStatus> status = signal->wait(timeout_seconds, cancelled);
  if (!status) {
    cancel_operation(operation.get());
    const bool asked = cancelled != nullptr && cancelled->load();
    throw MediaSessionError(std::string(what) +
                            (asked ? ": given up; cancelled" : ": timed out; cancelled"));
  }
  if (*status == Completed) {
    T result{};
    check_runtime(what, operation->GetResults(&result));
    return result;
  }
  if (*status == Canceled) {
    throw MediaSessionError(std::string(what) + ": cancelled by the system");
  }
  check_runtime(what, operation_error(operation.get()));
  throw MediaSessionError(std::string(what) + ": failed");
}

}  // namespace pelorin::platform::windows
