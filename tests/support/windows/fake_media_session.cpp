// A scripted media session for tests under Wine: a DLL that provides the media transport
// controls' session manager and the storage streams' DataReader as Runtime classes
// (DllGetActivationFactory), playing what the test scripts: a session or none, title, artist,
// position, end, status, a thumbnail file, slow or failing operations, and callers without
// the Runtime apartment refused. The script comes from fake_media_set() or, for programs that
// cannot call it, from the file named by PELORIN_FAKE_MEDIA_FILE, which is watched: a change is
// played at once and raises the session's change events.
#include <objbase.h>
#include <roapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/windows/winrt_media_abi.h"

namespace {

namespace abi = pelorin::platform::windows::abi;
using Bytes = std::shared_ptr<const std::vector<BYTE>>;

// Errors of the Runtime that MinGW's headers lack.
constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018);
// In no MinGW import library.
constexpr GUID IID_INSPECTABLE = {
    0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Reaches the bytes behind a stream this DLL made.
constexpr GUID IID_FAKE_BYTES = {
    0x5f1e0b7a, 0x3c2d, 0x4e9f, {0x9a, 0x41, 0x7d, 0x02, 0xc3, 0x6e, 0x18, 0xb5}};
// bytes() passes a shared_ptr through a COM vtable, which works because caller and object are both
// built into this DLL. CreateDataReader asks for this interface to tell the fake's own streams
// from foreign ones.
struct IFakeBytes : IUnknown {
  virtual Bytes bytes() = 0;
};
#pragma GCC diagnostic pop

// Everything a test can script, as a plain value. Objects work on copies taken through script(),
// so a script set later does not change an object that already holds its copy. slow_ms and fail
// are keyed by operation name, and an operation may appear in both: it then waits first and fails
// afterwards.
struct Script {
  bool session = true;
  std::wstring app = L"Fake.Player";
  std::wstring title;
  std::wstring artist;
  INT64 position = 0;
  INT64 end = 0;
  INT32 status = 4;
  std::string thumbnail;      // a file path; empty: no thumbnail
  UINT64 thumbnail_size = 0;  // a size to claim instead of the file's, when not 0
  std::map<std::string, int> slow_ms;
  std::map<std::string, HRESULT> fail;
  bool require_apartment = true;
};

// Guards g_script and g_counters. It is not recursive, so script() and count() must not be called
// while it is held.
std::mutex g_lock;
Script g_script;
std::map<std::string, long> g_counters;

Script script() {
  std::lock_guard lock(g_lock);
  return g_script;
}

void count(const std::string& name) {
  std::lock_guard lock(g_lock);
  ++g_counters[name];
}

// Sizes the result with a first call that has no output buffer, then converts into it. The byte
// count is passed explicitly, so no terminator is included in the length: the two UTF-8 bytes of
// an accented e give a length of 1. Empty input returns early because MultiByteToWideChar treats a
// source length of 0 as an error.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(),
                      length);
  return result;
}

// Takes decimal seconds and drops any fraction of a tick. The text must begin with a number, since
// stod throws otherwise.
INT64 ticks(const std::string& seconds) {
  return static_cast<INT64>(std::stod(seconds) * abi::TICKS_PER_SECOND);
}

// key=value lines; "slow=OP:MS" and "fail=OP:HRESULT" for OP in request, properties, open, load.
Script parse(const std::string& text) {
  // Starts from the defaults, so a key the text leaves out gets its default back and not the value
  // of the script before.
  Script parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The text may come from a file opened in binary mode, where CRLF line ends keep their
    // carriage return; left in place it would become part of a title or path.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Splits at the first equals sign, so a title may contain more of them: "title=a=b" gives
    // "a=b". Lines without one, and keys not known below, are ignored; of a repeated key the last
    // line counts.
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    const auto colon = value.find(':');
    if (key == "session") {
      parsed.session = value != "none";
    } else if (key == "app") {
      parsed.app = wide(value);
    } else if (key == "title") {
      parsed.title = wide(value);
    } else if (key == "artist") {
      parsed.artist = wide(value);
    } else if (key == "position") {
      parsed.position = ticks(value);
    } else if (key == "end") {
      parsed.end = ticks(value);
    } else if (key == "status") {
      parsed.status = std::stoi(value);
    } else if (key == "thumbnail") {
      parsed.thumbnail = value;
    } else if (key == "thumbnail_size") {
      parsed.thumbnail_size = std::stoull(value);
    } else if (key == "apartment") {
      parsed.require_apartment = value != "any";
    } else if (key == "slow" && colon != std::string::npos) {
      parsed.slow_ms[value.substr(0, colon)] = std::stoi(value.substr(colon + 1));
    } else if (key == "fail" && colon != std::string::npos) {
      // Read as hex into an unsigned value first, because failure codes have the top bit set:
      // "fail=load:80004005" becomes the negative HRESULT E_FAIL.
      parsed.fail[value.substr(0, colon)] =
          static_cast<HRESULT>(std::stoul(value.substr(colon + 1), nullptr, 16));
    }
  }
  return parsed;
}

// Windows refuses Runtime calls from a thread that never initialised the Runtime; Wine does
// not, so the fake checks.
HRESULT apartment_check() {
  if (!script().require_apartment) {
    return S_OK;
  }
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // A thread that never initialised COM can still be reported as a member of the multithreaded
  // apartment when another thread has created it. The qualifier marks that implicit membership,
  // and it is refused like a thread with no apartment at all.
  if (FAILED(CoGetApartmentType(&type, &qualifier)) ||
      (type == APTTYPE_MTA && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)) {
    count("refused");
    return CO_E_NOTINITIALIZED;
  }
  return S_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Reference counting and IInspectable for every object; `find` names the interfaces.
template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  // One implementation overrides the QueryInterface of every base in Interfaces. find returns the
  // pointer without a reference, so the reference the caller will own is added here.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = find(iid);
    if (*out == nullptr) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) {
    *level = BaseTrust;
    return S_OK;
  }

 protected:
  // Protected, so outside code cannot delete an object and has to go through Release; virtual, so
  // that delete this runs the destructor of the derived class.
  virtual ~Object() = default;
  // Must return a pointer already cast to the interface asked for, or null. Each base has its own
  // vtable pointer, and void* loses the type that would adjust the address.
  virtual void* find(REFIID iid) = 0;

 private:
  // Starts at 1: the reference of whoever called new, which passes to the caller when the object
  // is returned through an out parameter.
  std::atomic<ULONG> _references{1};
};

// The answer for an object's main interface. The caller's static_cast chooses which base self
// points to, and that same pointer answers for IUnknown, which COM requires to be one fixed
// address per object. Agility is claimed as well, which declares the object callable from any
// apartment without marshalling.
template <typename T>
void* first_of(T* self, REFIID iid, const GUID& own) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_INSPECTABLE) ||
      IsEqualGUID(iid, abi::IID_AGILE_OBJECT) || IsEqualGUID(iid, own)) {
    return self;
  }
  return nullptr;
}

// IAsyncOperation<T> and IAsyncInfo. Completes at once, or after the scripted delay on a
// thread of its own unless cancelled first; a scripted failure completes with Error.
template <typename T>
class Operation final : public Object<abi::IAsyncOperation<T>, IAsyncInfo> {
 public:
  using Handler = abi::IAsyncOperationCompletedHandler<T>;
  // The iid is passed in because each T makes a different interface with its own identifier. name
  // selects the slow and fail entries of the script as it stands now; a script set during the
  // delay changes neither. produce runs in finish, so what it reads is the state at completion.
  Operation(const abi::ParameterizedIid& iid, const std::string& name, std::function<T()> produce)
      : _iid(iid.iid) {
    const Script now = script();
    const auto failing = now.fail.find(name);
    const auto slow = now.slow_ms.find(name);
    if (failing != now.fail.end()) {
      _error = failing->second;
    }
    if (slow == now.slow_ms.end()) {
      // No handler can be set yet, so this just stores status and result; put_Completed then calls
      // the handler as soon as it is given one.
      finish(produce);
      return;
    }
    this->AddRef();  // the delaying thread's
    // The thread is detached, so nothing joins it, and the reference taken above keeps the
    // operation alive until finish has run, even if the caller lets go early.
    std::thread([this, produce, ms = slow->second] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      // Sleeps in steps of 10 ms, so that a Cancel cuts the delay short instead of waiting it out.
      while (std::chrono::steady_clock::now() < until && !_cancelled.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      finish(produce);
      this->Release();
    }).detach();
  }

  HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
    // The same lock covers storing the handler here and storing the status in finish. Whichever
    // comes second sees the other's value and makes the call, so the handler is invoked once and
    // not missed.
    std::unique_lock lock(_lock);
    if (_handler != nullptr) {
      return E_ILLEGAL_DELEGATE_ASSIGNMENT;
    }
    handler->AddRef();
    _handler = handler;
    if (_status != Started) {
      const AsyncStatus status = _status;
      // Invoke runs outside the lock: a handler that calls GetResults or get_Status would
      // otherwise block on the same non-recursive mutex.
      lock.unlock();
      handler->Invoke(this, status);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(Handler** handler) override {
    std::lock_guard lock(_lock);
    *handler = _handler;
    if (_handler != nullptr) {
      _handler->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResults(T* results) override {
    std::lock_guard lock(_lock);
    // Covers a running, a cancelled and a failed operation alike; the failure's code is read
    // through get_ErrorCode.
    if (_status != Completed) {
      return E_ILLEGAL_METHOD_CALL;
    }
    *results = _result;
    // A COM pointer is handed out with a reference of its own, so results can be fetched more than
    // once. Operation<UINT32> has nothing to count, and if constexpr keeps AddRef from being
    // compiled for it.
    if constexpr (std::is_pointer_v<T>) {
      if (_result != nullptr) {
        _result->AddRef();
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Id(unsigned int* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    std::lock_guard lock(_lock);
    *status = _status;
    return S_OK;
  }
  // A scripted failure is hidden until the delay is over, and stays hidden when the operation was
  // cancelled first.
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) override {
    std::lock_guard lock(_lock);
    *error = _status == Error ? _error : S_OK;
    return S_OK;
  }
  // Sets a flag that the delaying thread polls, so the status changes later, when finish runs. An
  // operation that has already finished keeps its status, though the call is counted.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    count("cancelled");
    _cancelled.store(true);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  // Gives back the two references the operation owns: the handler's from put_Completed and the
  // result's, which came from the new inside produce.
  ~Operation() override {
    if (_handler != nullptr) {
      _handler->Release();
    }
    if constexpr (std::is_pointer_v<T>) {
      if (_result != nullptr) {
        _result->Release();
      }
    }
  }
  void* find(REFIID iid) override {
    if (IsEqualGUID(iid, abi::IID_ASYNC_INFO)) {
      return static_cast<IAsyncInfo*>(this);
    }
    return first_of(static_cast<abi::IAsyncOperation<T>*>(this), iid, _iid);
  }
  // Runs once per operation, either in the constructor or on the delaying thread. Cancellation is
  // looked at before the failure, so it wins when both apply, and a Cancel that arrives while
  // produce is running comes too late.
  void finish(const std::function<T()>& produce) {
    AsyncStatus status = Completed;
    if (_cancelled.load()) {
      status = Canceled;
    } else if (FAILED(_error)) {
      status = Error;
    }
    T result{};
    if (status == Completed) {
      // Called without the lock, because it may read a file or take g_lock; get_Status can answer
      // Started in the meantime.
      result = produce();
    }
    Handler* handler = nullptr;
    {
      std::lock_guard lock(_lock);
      _result = result;
      _status = status;
      // The extra reference keeps the handler valid for the call below, which is made after the
      // lock is released.
      handler = _handler;
      if (handler != nullptr) {
        handler->AddRef();
      }
    }
    if (handler != nullptr) {
      handler->Invoke(this, status);
      handler->Release();
    }
  }

  GUID _iid;
  std::mutex _lock;
  Handler* _handler = nullptr;
  AsyncStatus _status = Started;
  HRESULT _error = S_OK;
  T _result{};
  std::atomic<bool> _cancelled{false};
};

// Carries the bytes from Stream to DataReader. ReadAsync is not offered; CreateDataReader takes
// the bytes through IFakeBytes, sharing the one buffer.
class InputStream final : public Object<abi::IInputStream, IFakeBytes> {
 public:
  explicit InputStream(Bytes bytes) : _bytes(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE ReadAsync(IInspectable*, UINT32, INT32, IInspectable**) override {
    return E_NOTIMPL;
  }
  Bytes bytes() override { return _bytes; }

 private:
  void* find(REFIID iid) override {
    if (IsEqualGUID(iid, IID_FAKE_BYTES)) {
      return static_cast<IFakeBytes*>(this);
    }
    return first_of(static_cast<abi::IInputStream*>(this), iid, abi::IID_INPUT_STREAM);
  }
  Bytes _bytes;
};

class Stream final
    : public Object<abi::IRandomAccessStreamWithContentType, abi::IRandomAccessStream> {
 public:
  Stream(Bytes bytes, UINT64 claimed) : _bytes(std::move(bytes)), _claimed(claimed) {}
  // A scripted size replaces the real one here and nowhere else. With thumbnail_size=5000 and a
  // file of 10 bytes this reports 5000, while a DataReader on the same stream still loads no more
  // than 10.
  HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) override {
    *size = _claimed != 0 ? _claimed : _bytes->size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Size(UINT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamAt(UINT64 position, abi::IInputStream** out) override {
    // InputStream has no start offset, so a position other than 0 is refused instead of being read
    // from the wrong place.
    if (position != 0) {
      return E_INVALIDARG;
    }
    *out = new InputStream(_bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAt(UINT64, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Position(UINT64* position) override {
    *position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(UINT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloneStream(abi::IRandomAccessStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanRead(abi::RtBool* value) override {
    *value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanWrite(abi::RtBool* value) override {
    *value = 0;
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    if (IsEqualGUID(iid, abi::IID_RANDOM_ACCESS_STREAM)) {
      return static_cast<abi::IRandomAccessStream*>(this);
    }
    return first_of(static_cast<abi::IRandomAccessStreamWithContentType*>(this), iid,
                    abi::IID_STREAM_WITH_CONTENT_TYPE);
  }
  Bytes _bytes;
  UINT64 _claimed;
};

class StreamReference final : public Object<abi::IRandomAccessStreamReference> {
 public:
  StreamReference(std::string path, UINT64 claimed) : _path(std::move(path)), _claimed(claimed) {}
  HRESULT STDMETHODCALLTYPE
  OpenReadAsync(abi::IAsyncOperation<abi::IRandomAccessStreamWithContentType*>** out) override {
    // Checked on the calling thread, before an operation exists: a refusal is the method's return
    // value and not an asynchronous error, and out is left untouched.
    if (const HRESULT refused = apartment_check(); FAILED(refused)) {
      return refused;
    }
    *out = new Operation<abi::IRandomAccessStreamWithContentType*>(
        abi::ASYNC_STREAM, "open", [path = _path, claimed = _claimed] {
          // path and claimed are captured by value, as this reference may be released before the
          // lambda runs. The file is read when the operation completes, and one that cannot be
          // opened gives an empty buffer.
          std::ifstream file(path, std::ios::binary);
          auto bytes = std::make_shared<std::vector<BYTE>>(std::istreambuf_iterator<char>(file),
                                                           std::istreambuf_iterator<char>());
          return static_cast<abi::IRandomAccessStreamWithContentType*>(
              new Stream(std::move(bytes), claimed));
        });
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    return first_of(static_cast<abi::IRandomAccessStreamReference*>(this), iid,
                    abi::IID_STREAM_REFERENCE);
  }
  std::string _path;
  UINT64 _claimed;
};

// The caller owns the new HSTRING and has to delete it. Text of length 0 yields a null HSTRING,
// which the Runtime treats as the empty string.
HRESULT copy_string(const std::wstring& text, HSTRING* out) {
  return WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), out);
}

class Properties final
    : public Object<abi::IGlobalSystemMediaTransportControlsSessionMediaProperties> {
 public:
  // Holds the script from the moment the properties operation completed. Title, artist and
  // thumbnail therefore belong together even if the script changes between the calls.
  explicit Properties(Script now) : _script(std::move(now)) {}
  HRESULT STDMETHODCALLTYPE get_Title(HSTRING* out) override {
    return copy_string(_script.title, out);
  }
  HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING* out) override { return copy_string(L"", out); }
  HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING* out) override { return copy_string(L"", out); }
  HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* out) override {
    return copy_string(_script.artist, out);
  }
  HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING* out) override { return copy_string(L"", out); }
  HRESULT STDMETHODCALLTYPE get_TrackNumber(INT32* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Genres(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumTrackCount(INT32* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable**) override { return E_NOTIMPL; }
  // No thumbnail is reported as success with a null pointer, so callers have to test the pointer
  // as well as the result.
  HRESULT STDMETHODCALLTYPE get_Thumbnail(abi::IRandomAccessStreamReference** out) override {
    *out = _script.thumbnail.empty()
               ? nullptr
               : new StreamReference(_script.thumbnail, _script.thumbnail_size);
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    return first_of(
        static_cast<abi::IGlobalSystemMediaTransportControlsSessionMediaProperties*>(this), iid,
        abi::IID_MEDIA_PROPERTIES);
  }
  Script _script;
};

class Timeline final
    : public Object<abi::IGlobalSystemMediaTransportControlsSessionTimelineProperties> {
 public:
  // A snapshot as well, so position and end come from the same script. Nothing advances the
  // position with time; a client sees a new one after a script change by fetching a new Timeline.
  explicit Timeline(Script now) : _script(std::move(now)) {}
  HRESULT STDMETHODCALLTYPE get_StartTime(abi::TimeSpan* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_EndTime(abi::TimeSpan* out) override {
    *out = _script.end;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MinSeekTime(abi::TimeSpan* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaxSeekTime(abi::TimeSpan* out) override {
    *out = _script.end;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Position(abi::TimeSpan* out) override {
    *out = _script.position;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LastUpdatedTime(abi::DateTime* out) override {
    *out = 0;
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    return first_of(
        static_cast<abi::IGlobalSystemMediaTransportControlsSessionTimelineProperties*>(this), iid,
        abi::IID_TIMELINE_PROPERTIES);
  }
  Script _script;
};

class Playback final : public Object<abi::IGlobalSystemMediaTransportControlsSessionPlaybackInfo> {
 public:
  explicit Playback(INT32 status) : _status(status) {}
  HRESULT STDMETHODCALLTYPE get_Controls(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackStatus(abi::PlaybackStatus* out) override {
    *out = static_cast<abi::PlaybackStatus>(_status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AutoRepeatMode(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackRate(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsShuffleActive(IInspectable**) override { return E_NOTIMPL; }

 private:
  void* find(REFIID iid) override {
    return first_of(static_cast<abi::IGlobalSystemMediaTransportControlsSessionPlaybackInfo*>(this),
                    iid, abi::IID_PLAYBACK_INFO);
  }
  INT32 _status;
};

using abi::AsyncBool;
using abi::IGlobalSystemMediaTransportControlsSession;

// The one session; its change handlers live as long as they are registered.
class Session final : public Object<IGlobalSystemMediaTransportControlsSession> {
 public:
  // The session keeps no copy of the script. Its getters read it afresh, so a session fetched
  // before a change reports the new values afterwards.
  HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* out) override {
    return copy_string(script().app, out);
  }
  HRESULT STDMETHODCALLTYPE TryGetMediaPropertiesAsync(
      abi::IAsyncOperation<abi::IGlobalSystemMediaTransportControlsSessionMediaProperties*>** out)
      override {
    *out = new Operation<abi::IGlobalSystemMediaTransportControlsSessionMediaProperties*>(
        abi::ASYNC_PROPERTIES, "properties", [] {
          return static_cast<abi::IGlobalSystemMediaTransportControlsSessionMediaProperties*>(
              new Properties(script()));
        });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTimelineProperties(
      abi::IGlobalSystemMediaTransportControlsSessionTimelineProperties** out) override {
    *out = new Timeline(script());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  GetPlaybackInfo(abi::IGlobalSystemMediaTransportControlsSessionPlaybackInfo** out) override {
    *out = new Playback(script().status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryPlayAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryPauseAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryStopAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryRecordAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryFastForwardAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryRewindAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TrySkipNextAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(AsyncBool**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryChangeAutoRepeatModeAsync(INT32, AsyncBool**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangePlaybackRateAsync(DOUBLE, AsyncBool**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeShuffleActiveAsync(abi::RtBool, AsyncBool**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangePlaybackPositionAsync(INT64, AsyncBool**) override {
    return E_NOTIMPL;
  }
  // Timeline changes raise no event in this fake: registration fails and the token is not written.
  // raise() covers media properties and playback info.
  HRESULT STDMETHODCALLTYPE add_TimelinePropertiesChanged(IUnknown*,
                                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_TimelinePropertiesChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_PlaybackInfoChanged(abi::PlaybackInfoChangedHandler* handler,
                                                    EventRegistrationToken* token) override {
    return add(handler, abi::PLAYBACK_INFO_CHANGED_HANDLER.iid, token, _playback);
  }
  HRESULT STDMETHODCALLTYPE remove_PlaybackInfoChanged(EventRegistrationToken token) override {
    return remove(token, _playback);
  }
  HRESULT STDMETHODCALLTYPE add_MediaPropertiesChanged(abi::MediaPropertiesChangedHandler* handler,
                                                       EventRegistrationToken* token) override {
    return add(handler, abi::MEDIA_PROPERTIES_CHANGED_HANDLER.iid, token, _properties);
  }
  HRESULT STDMETHODCALLTYPE remove_MediaPropertiesChanged(EventRegistrationToken token) override {
    return remove(token, _properties);
  }

  // Calls every registered handler, outside the lock, as an event source does.
  void raise() {
    std::vector<abi::MediaPropertiesChangedHandler*> properties;
    std::vector<abi::PlaybackInfoChangedHandler*> playback;
    {
      // Takes a referenced copy of both maps under the lock. The calls then run without it, so a
      // handler may add or remove registrations without a deadlock, and one removed meanwhile
      // stays alive until its turn is over.
      std::lock_guard lock(_lock);
      for (auto& [token, handler] : _properties) {
        handler->AddRef();
        properties.push_back(handler);
      }
      for (auto& [token, handler] : _playback) {
        handler->AddRef();
        playback.push_back(handler);
      }
    }
    for (auto* handler : properties) {
      handler->Invoke(this, nullptr);
      handler->Release();
    }
    for (auto* handler : playback) {
      handler->Invoke(this, nullptr);
      handler->Release();
    }
  }
  long handlers() {
    std::lock_guard lock(_lock);
    return static_cast<long>(_properties.size() + _playback.size());
  }

 private:
  void* find(REFIID iid) override {
    return first_of(static_cast<IGlobalSystemMediaTransportControlsSession*>(this), iid,
                    abi::IID_SESSION);
  }
  // A handler must be agile and be the handler type it is registered as.
  template <typename H>
  HRESULT add(H* handler, const GUID& iid, EventRegistrationToken* token,
              std::map<INT64, H*>& handlers) {
    void* probe = nullptr;
    // Asks for both interfaces before taking the lock, since QueryInterface is the caller's code.
    // A successful query adds a reference, which is given straight back; a failure leaves map and
    // token as they were.
    for (const GUID& needed : {abi::IID_AGILE_OBJECT, iid}) {
      if (FAILED(handler->QueryInterface(needed, &probe))) {
        return E_INVALIDARG;
      }
      static_cast<IUnknown*>(probe)->Release();
    }
    std::lock_guard lock(_lock);
    handler->AddRef();
    // Incremented first, so the first token is 1. Both events draw from the same counter, so a
    // token of one event is not found in the other's map.
    token->value = ++_next_token;
    handlers[token->value] = handler;
    return S_OK;
  }
  template <typename H>
  HRESULT remove(EventRegistrationToken token, std::map<INT64, H*>& handlers) {
    H* handler = nullptr;
    {
      std::lock_guard lock(_lock);
      const auto found = handlers.find(token.value);
      // An unknown or already removed token counts as success, so a second removal changes
      // nothing.
      if (found == handlers.end()) {
        return S_OK;
      }
      handler = found->second;
      handlers.erase(found);
    }
    // The map's reference is dropped outside the lock, because it may be the last one and run the
    // handler's destructor, which could call back into this session.
    handler->Release();
    return S_OK;
  }

  std::mutex _lock;
  INT64 _next_token = 0;
  std::map<INT64, abi::MediaPropertiesChangedHandler*> _properties;
  std::map<INT64, abi::PlaybackInfoChangedHandler*> _playback;
};

Session* the_session() {
  // The static pointer keeps the first reference, so balanced AddRef and Release calls by clients
  // do not destroy the session.
  static Session* session = new Session();  // lives as long as the process
  return session;
}

class SessionList final
    : public Object<abi::IVectorView<IGlobalSystemMediaTransportControlsSession>> {
 public:
  // Whether there is a session is fixed when the list is made, so get_Size and GetAt agree with
  // each other even if the script changes in between.
  explicit SessionList(bool present) : _present(present) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index,
                                  IGlobalSystemMediaTransportControlsSession** item) override {
    if (!_present || index != 0) {
      return E_BOUNDS;
    }
    the_session()->AddRef();
    *item = the_session();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = _present ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IndexOf(IGlobalSystemMediaTransportControlsSession*, UINT32*,
                                    abi::RtBool*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32, UINT32, IGlobalSystemMediaTransportControlsSession**,
                                    UINT32*) override {
    return E_NOTIMPL;
  }

 private:
  void* find(REFIID iid) override {
    return first_of(
        static_cast<abi::IVectorView<IGlobalSystemMediaTransportControlsSession>*>(this), iid,
        abi::SESSION_VECTOR_VIEW.iid);
  }
  bool _present;
};

class Manager final : public Object<abi::IGlobalSystemMediaTransportControlsSessionManager> {
 public:
  HRESULT STDMETHODCALLTYPE
  GetCurrentSession(IGlobalSystemMediaTransportControlsSession** out) override {
    *out = nullptr;
    // A script without a session gives null with S_OK. Session pointers handed out earlier stay
    // usable.
    if (script().session) {
      the_session()->AddRef();
      *out = the_session();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  GetSessions(abi::IVectorView<IGlobalSystemMediaTransportControlsSession>** out) override {
    *out = new SessionList(script().session);
    return S_OK;
  }
  // Neither manager event can be registered, so a client learns of a session that appears or goes
  // by asking again.
  HRESULT STDMETHODCALLTYPE add_CurrentSessionChanged(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_CurrentSessionChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_SessionsChanged(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SessionsChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }

 private:
  void* find(REFIID iid) override {
    return first_of(static_cast<abi::IGlobalSystemMediaTransportControlsSessionManager*>(this), iid,
                    abi::IID_MANAGER);
  }
};

class ManagerFactory final
    : public Object<IActivationFactory,
                    abi::IGlobalSystemMediaTransportControlsSessionManagerStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  RequestAsync(abi::IAsyncOperation<abi::IGlobalSystemMediaTransportControlsSessionManager*>** out)
      override {
    if (const HRESULT refused = apartment_check(); FAILED(refused)) {
      return refused;
    }
    // Counted after the apartment check and before the operation exists, so refused calls are left
    // out while requests that later fail or get cancelled are included.
    count("requests");
    *out = new Operation<abi::IGlobalSystemMediaTransportControlsSessionManager*>(
        abi::ASYNC_MANAGER, "request", [] {
          return static_cast<abi::IGlobalSystemMediaTransportControlsSessionManager*>(
              new Manager());
        });
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    if (IsEqualGUID(iid, abi::IID_MANAGER_STATICS)) {
      return static_cast<abi::IGlobalSystemMediaTransportControlsSessionManagerStatics*>(this);
    }
    return first_of(static_cast<IActivationFactory*>(this), iid, abi::IID_ACTIVATION_FACTORY);
  }
};

class DataReader final : public Object<abi::IDataReader> {
 public:
  explicit DataReader(Bytes bytes) : _bytes(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32* out) override {
    *out = _loaded - _read;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InputStreamOptions(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_InputStreamOptions(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadByte(BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 size, BYTE* value) override {
    // All or nothing: a request for more than the loaded, unread bytes copies nothing and leaves
    // the position where it was.
    if (size > _loaded - _read) {
      return E_BOUNDS;
    }
    std::copy_n(_bytes->begin() + _read, size, value);
    _read += size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReadBuffer(UINT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBoolean(abi::RtBool*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadGuid(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt16(INT16*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt32(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt64(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt16(UINT16*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt32(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt64(UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadSingle(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadDouble(DOUBLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadString(UINT32, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadDateTime(abi::DateTime*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadTimeSpan(abi::TimeSpan*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LoadAsync(UINT32 count, abi::IAsyncOperation<UINT32>** out) override {
    this->AddRef();
    *out = new Operation<UINT32>(abi::ASYNC_UINT32, "load", [this, count] {
      const auto available = static_cast<UINT32>(_bytes->size());
      // count is measured from the read position, not from what is loaded already. With 10 bytes,
      // LoadAsync(4) sets _loaded to 4; after ReadBytes(3) another LoadAsync(4) sets it to min(10,
      // 7) = 7 and reports 4, one of which was loaded before. A count beyond the end is cut to
      // what is there.
      _loaded = std::min(available, _read + count);
      const UINT32 loaded = _loaded - _read;
      return loaded;
    });
    this->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DetachBuffer(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DetachStream(abi::IInputStream**) override { return E_NOTIMPL; }

 private:
  void* find(REFIID iid) override {
    return first_of(static_cast<abi::IDataReader*>(this), iid, abi::IID_DATA_READER);
  }
  Bytes _bytes;
  // Both are offsets from the start of _bytes: the bytes before _read are consumed, those from
  // _read up to _loaded can be read.
  UINT32 _loaded = 0;
  UINT32 _read = 0;
};

class DataReaderFactory final : public Object<IActivationFactory, abi::IDataReaderFactory> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateDataReader(abi::IInputStream* input,
                                             abi::IDataReader** out) override {
    if (const HRESULT refused = apartment_check(); FAILED(refused)) {
      return refused;
    }
    void* raw = nullptr;
    // Streams that do not answer to IID_FAKE_BYTES are refused, as is a null input.
    if (input == nullptr || FAILED(input->QueryInterface(IID_FAKE_BYTES, &raw))) {
      return E_INVALIDARG;
    }
    auto* source = static_cast<IFakeBytes*>(raw);
    *out = new DataReader(source->bytes());
    source->Release();
    return S_OK;
  }

 private:
  void* find(REFIID iid) override {
    if (IsEqualGUID(iid, abi::IID_DATA_READER_FACTORY)) {
      return static_cast<abi::IDataReaderFactory*>(this);
    }
    return first_of(static_cast<IActivationFactory*>(this), iid, abi::IID_ACTIVATION_FACTORY);
  }
};

#pragma GCC diagnostic pop

void set_script(const std::string& text) {
  // Parsed before the lock is taken: if a number in the text is malformed and parse throws, the
  // old script stays in place, and readers are not held up by the parsing.
  Script parsed = parse(text);
  std::lock_guard lock(g_lock);
  g_script = std::move(parsed);
}

// Plays the file named by PELORIN_FAKE_MEDIA_FILE and each change to it.
void watch_script_file() {
  static std::once_flag started;
  // The variable is read on the first activation in the process and not again. Concurrent first
  // calls wait here until the script is loaded, so the factories they return already play the
  // file.
  std::call_once(started, [] {
    const char* path = std::getenv("PELORIN_FAKE_MEDIA_FILE");
    if (path == nullptr) {
      return;
    }
    auto read = [file = std::string(path)] {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string current = read();
    set_script(current);
    // read and current are copied into the thread, because the locals end with this lambda while
    // the thread runs as long as the process. mutable lets it update its own current.
    std::thread([read, current]() mutable {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string now = read();
        // Compares content, so rewriting the same text raises nothing. An empty read is skipped
        // because a writer that truncates the file first, or a missing file, looks just like that;
        // the last script goes on playing.
        if (!now.empty() && now != current) {
          current = now;
          // The script is replaced before the event, so a handler that queries the session already
          // gets the new values.
          set_script(current);
          the_session()->raise();
        }
      }
    }).detach();
  });
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(HSTRING class_id, IActivationFactory** factory) {
  if (factory == nullptr) {
    return E_POINTER;
  }
  *factory = nullptr;
  watch_script_file();
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(class_id, &length);  // sets length first
  const std::wstring name(raw, length);
  if (name == abi::SESSION_MANAGER_CLASS) {
    *factory = new ManagerFactory();
    return S_OK;
  }
  if (name == abi::DATA_READER_CLASS) {
    *factory = new DataReaderFactory();
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// S_FALSE tells COM to keep the DLL loaded; the polling thread and the static session also depend
// on it staying.
__declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
  return S_FALSE;  // detached delay threads may still run
}

// Test controls.
__declspec(dllexport) void fake_media_set(const char* script_text) {
  // Raises no event by itself; a test that expects one calls fake_media_raise next.
  set_script(script_text);
}

__declspec(dllexport) void fake_media_raise() {
  the_session()->raise();
}

// "requests", "cancelled", "refused", or "handlers" (registered now).
__declspec(dllexport) long fake_media_counter(const char* name) {
  // Counted from the live registrations, so unlike the other counters it can fall again.
  if (std::string(name) == "handlers") {
    return the_session()->handlers();
  }
  std::lock_guard lock(g_lock);
  // A name not counted yet reads as 0, because operator[] inserts it. Setting a script does not
  // reset the counters, so a test that sets several has to compare with an earlier value.
  return g_counters[name];
}

}  // extern "C"
