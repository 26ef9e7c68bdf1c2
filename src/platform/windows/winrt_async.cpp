/*
 * Turns Windows Runtime calls into C++ terms: failed HRESULTs become MediaSessionError text,
 * HSTRINGs and the thread's apartment get an owner, and an asynchronous completion becomes a
 * blocking wait. A completion handler stores the status in CompletionSignal under its lock and the
 * waiting thread reads it there, so a completion that arrives before the wait begins isn't lost.
 * Cancelling an operation and reading its error both go through its IAsyncInfo interface.
 */
#include "platform/windows/winrt_async.h"

#include <roapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "platform/wide_text.h"

namespace pelorin::platform::windows {
namespace {

// How often a wait looks at its cancellation flag.
constexpr double CANCEL_CHECK_SECONDS = 0.05;

}  // namespace

// FormatMessageW allocates the message, so it is copied and then freed with LocalFree. Without any
// message text, 0x80040154 gives "HRESULT 0x80040154".
std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length > 0 && message != nullptr ? std::wstring(message, length) : L"";
  if (message != nullptr) {
    LocalFree(message);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) {
    return std::string("HRESULT ") + code;
  }
  return narrow(text) + " (" + code + ")";
}

void check_runtime(const char* what, HRESULT result) {
  if (FAILED(result)) {
    throw MediaSessionError(std::string(what) + ": " + hresult_text(result));
  }
}

RtString::RtString(const wchar_t* text) {
  check_runtime("WindowsCreateString",
                WindowsCreateString(text, static_cast<UINT32>(std::wcslen(text)), &_value));
}

RtString::~RtString() {
  if (_value != nullptr) {
    WindowsDeleteString(_value);
  }
}

// Frees a string already held, because the callee overwrites the slot without looking at it.
HSTRING* RtString::put() {
  if (_value != nullptr) {
    WindowsDeleteString(_value);
    _value = nullptr;
  }
  return &_value;
}

std::string RtString::utf8() const {
  if (_value == nullptr) {
    return {};
  }
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(_value, &length);
  return narrow(std::wstring_view(raw, length));
}

RuntimeApartment::RuntimeApartment() {
  const HRESULT result = RoInitialize(RO_INIT_MULTITHREADED);
  _initialised = SUCCEEDED(result);  // S_FALSE too: each success is undone once
  if (!_initialised) {
    _failure = hresult_text(result);
  }
}

RuntimeApartment::~RuntimeApartment() {
  if (_initialised) {
    RoUninitialize();
  }
}

void CompletionSignal::complete(AsyncStatus status) {
  {
    std::lock_guard lock(_lock);
    _status = status;
  }
  _changed.notify_all();
}

std::optional<AsyncStatus> CompletionSignal::wait(double timeout_seconds,
                                                  const std::atomic<bool>* cancelled) {
  using Seconds = std::chrono::duration<double>;
  // A negative time-out counts as zero: a status already stored is still returned, otherwise the
  // wait ends at once.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            Seconds(std::max(0.0, timeout_seconds)));
  std::unique_lock lock(_lock);
  // The status is tested before the flag and the deadline, so a completion wins over both. The
  // loop also absorbs spurious wake-ups.
  while (!_status) {
    if (cancelled != nullptr && cancelled->load()) {
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    // Setting the flag doesn't notify _changed, so the wait is cut into slices: with 0.12 s left
    // it sleeps for at most 0.05 s, then looks again.
    auto slice = deadline - now;
    if (cancelled != nullptr) {
      slice = std::min<std::chrono::steady_clock::duration>(
          slice, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     Seconds(CANCEL_CHECK_SECONDS)));
    }
    _changed.wait_for(lock, slice);
  }
  return _status;
}

bool cancel_operation(IUnknown* operation) {
  void* raw = nullptr;
  if (FAILED(operation->QueryInterface(abi::IID_ASYNC_INFO, &raw)) || raw == nullptr) {
    return false;
  }
  RtPtr<IAsyncInfo> info(static_cast<IAsyncInfo*>(raw));
  return SUCCEEDED(info->Cancel());
}

HRESULT operation_error(IUnknown* operation) {
  void* raw = nullptr;
  if (FAILED(operation->QueryInterface(abi::IID_ASYNC_INFO, &raw)) || raw == nullptr) {
    return E_FAIL;
  }
  RtPtr<IAsyncInfo> info(static_cast<IAsyncInfo*>(raw));
  HRESULT error = S_OK;
  // A success code would let the caller's check_runtime pass for a failed operation, so E_FAIL
  // replaces it.
  if (FAILED(info->get_ErrorCode(&error)) || SUCCEEDED(error)) {
    return E_FAIL;
  }
  return error;
}

}  // namespace pelorin::platform::windows
