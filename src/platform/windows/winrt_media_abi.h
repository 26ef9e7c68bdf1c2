/*
 * Describes Windows Runtime objects to the compiler as vtables, ids and class names, with no
 * behaviour of its own. The declarations lead from the manager's statics through RequestAsync to
 * the manager, then to a session and its media properties, timeline and playback info; a thumbnail
 * continues through a stream reference, a stream and a data reader. Steps that finish later return
 * an IAsyncOperation<T>, whose completion handler has to answer for the matching ParameterizedIid.
 * Results come back through out pointers beside an HRESULT, and an interface pointer or HSTRING
 * received that way belongs to the caller.
 */
#pragma once

// The Windows Runtime interfaces that now-playing uses, declared by hand as their COM-style ABI
// (MinGW ships no header for them): system media transport controls, storage streams and the
// generic asynchronous operation. Each interface lists its own methods in vtable order after
// IInspectable's; a slot out of order calls the wrong method on Windows, so the order here is
// the order of the Runtime metadata. Methods never called are declared only to keep the slots.
#include <windows.h>
// windows.h first: the Runtime headers rely on its types.
#include <activation.h>
#include <asyncinfo.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <winstring.h>

#include <array>
#include <cstdint>
#include <string_view>

// COM interfaces are released, never deleted through a base: they have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace pelorin::platform::windows::abi {

// Wide text, because an HSTRING holds UTF-16 and RtString is built from wchar_t. The same name
// appears in narrow form inside PELORIN_MANAGER_RC, where it feeds the signatures.
inline constexpr wchar_t SESSION_MANAGER_CLASS[] =
    L"Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager";
inline constexpr wchar_t DATA_READER_CLASS[] = L"Windows.Storage.Streams.DataReader";

// Fixed interface ids.
inline constexpr GUID IID_MANAGER_STATICS = {
    0x2050c4ee, 0x11a0, 0x57de, {0xae, 0xd7, 0xc9, 0x7c, 0x70, 0x33, 0x82, 0x45}};
// The same id is spelled as text in PELORIN_MANAGER_RC: the first group 0xcace8eac is "cace8eac"
// there. Change one and the other must follow, or the computed ids no longer match.
inline constexpr GUID IID_MANAGER = {
    0xcace8eac, 0xe86e, 0x504a, {0xab, 0x31, 0x5f, 0xf8, 0xff, 0x1b, 0xce, 0x49}};
// Also spelled as text in PELORIN_SESSION_RC, which the vector view and both event handler
// signatures include.
inline constexpr GUID IID_SESSION = {
    0x7148c835, 0x9b14, 0x5ae2, {0xab, 0x85, 0xdc, 0x9b, 0x1c, 0x14, 0xe1, 0xa8}};
// Also spelled as text in PELORIN_PROPERTIES_RC.
inline constexpr GUID IID_MEDIA_PROPERTIES = {
    0x68856cf6, 0xadb4, 0x54b2, {0xac, 0x16, 0x05, 0x83, 0x79, 0x07, 0xac, 0xb6}};
inline constexpr GUID IID_TIMELINE_PROPERTIES = {
    0xede34136, 0x6f25, 0x588d, {0x8e, 0xcf, 0xea, 0x5b, 0x67, 0x35, 0xaa, 0xa5}};
inline constexpr GUID IID_PLAYBACK_INFO = {
    0x94b4b6cf, 0xe8ba, 0x51ad, {0x87, 0xa7, 0xc1, 0x0a, 0xde, 0x10, 0x61, 0x27}};
// This id and the next one are repeated as text in the signatures of the two event handlers.
inline constexpr GUID IID_MEDIA_PROPERTIES_CHANGED_ARGS = {
    0x7d3741cb, 0xadf0, 0x5cef, {0x91, 0xba, 0xcf, 0xab, 0xcd, 0xd7, 0x76, 0x78}};
inline constexpr GUID IID_PLAYBACK_INFO_CHANGED_ARGS = {
    0x786756c2, 0xbc0d, 0x50a5, {0x88, 0x07, 0x05, 0x42, 0x91, 0xfe, 0xf1, 0x39}};
inline constexpr GUID IID_STREAM_REFERENCE = {
    0x33ee3134, 0x1dd6, 0x4e3a, {0x80, 0x67, 0xd1, 0xc1, 0x62, 0xe8, 0x64, 0x2b}};
// Also spelled as text in PELORIN_STREAM_IFACE. The interface has no methods of its own, so a
// stream received under this id has to be queried for another one before use.
inline constexpr GUID IID_STREAM_WITH_CONTENT_TYPE = {
    0xcc254827, 0x4b3d, 0x438f, {0x92, 0x32, 0x10, 0xc7, 0x6b, 0xc7, 0xe0, 0x38}};
// Query an opened stream for this id to reach get_Size and GetInputStreamAt.
inline constexpr GUID IID_RANDOM_ACCESS_STREAM = {
    0x905a0fe1, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
// Differs from IID_RANDOM_ACCESS_STREAM only in the last digit of the first group, 0x905a0fe2
// against 0x905a0fe1, so the two are easy to mix up.
inline constexpr GUID IID_INPUT_STREAM = {
    0x905a0fe2, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
inline constexpr GUID IID_DATA_READER = {
    0xe2b50029, 0xb4c1, 0x4314, {0xa4, 0xb8, 0xfb, 0x81, 0x3a, 0x2f, 0x27, 0x5e}};
// The factory is a separate interface from the reader: it makes a reader over an input stream.
inline constexpr GUID IID_DATA_READER_FACTORY = {
    0xd7527847, 0x57da, 0x4e15, {0x91, 0x4c, 0x06, 0x80, 0x66, 0x99, 0xa0, 0x98}};
// cancel_operation and operation_error query an operation for this id, since IAsyncOperation<T>
// itself has neither Cancel nor an error code.
inline constexpr GUID IID_ASYNC_INFO = {
    0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_ACTIVATION_FACTORY = {
    0x00000035, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// A marker without methods: AgileHandler answers it with its ordinary pointer, which tells COM
// that the object may be called directly from any apartment.
inline constexpr GUID IID_AGILE_OBJECT = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// Ids of instances of generic interfaces: computed from the type signature (a unit test
// recomputes each one from `signature`).
struct ParameterizedIid {
  // A readable label; the id does not depend on it.
  std::string_view name;
  // The exact text that is hashed into the id, so a changed space, bracket or letter gives a
  // different id.
  std::string_view signature;
  // What QueryInterface compares. It is a name-based UUID of version 5, which is why the third
  // group of each one below starts with 5, as in 0x5c27.
  GUID iid;
};

// These macros are joined by the compiler's concatenation of adjacent string literals, so each
// signature is one constant. They are undefined again after their last use to keep them out of the
// including files.
#define PELORIN_SMTC_NS "Windows.Media.Control."
// Leaves the bracket of "pinterface(" open: the user appends the type argument and the closing
// ")". With "u4)" it becomes "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};u4)".
#define PELORIN_ASYNC_OP "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};"
// The same open form for the completion handler, which is a generic type with its own id.
#define PELORIN_ASYNC_DONE "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};"
// A runtime class is written as rc(name;default interface), so both the class name and the id of
// its default interface shape the result.
#define PELORIN_MANAGER_RC                            \
  "rc(" PELORIN_SMTC_NS                               \
  "GlobalSystemMediaTransportControlsSessionManager;" \
  "{cace8eac-e86e-504a-ab31-5ff8ff1bce49})"
#define PELORIN_SESSION_RC                     \
  "rc(" PELORIN_SMTC_NS                        \
  "GlobalSystemMediaTransportControlsSession;" \
  "{7148c835-9b14-5ae2-ab85-dc9b1c14e1a8})"
#define PELORIN_PROPERTIES_RC                                 \
  "rc(" PELORIN_SMTC_NS                                       \
  "GlobalSystemMediaTransportControlsSessionMediaProperties;" \
  "{68856cf6-adb4-54b2-ac16-05837907acb6})"
// An interface used as a type argument is just its id in braces, without the rc() form or a name.
#define PELORIN_STREAM_IFACE "{cc254827-4b3d-438f-9232-10c76bc7e038}"

// The ids come in pairs: the operation's own, and a _DONE one for the handler given to it.
// await_operation needs the _DONE one, and the compiler can't check that it belongs to T.
inline constexpr ParameterizedIid ASYNC_MANAGER = {
    "IAsyncOperation<SessionManager>",
    PELORIN_ASYNC_OP PELORIN_MANAGER_RC ")",
    {0x3eec115e, 0x7346, 0x5c27, {0x8c, 0x5f, 0xda, 0x78, 0x51, 0x4a, 0x27, 0x7b}}};
inline constexpr ParameterizedIid ASYNC_MANAGER_DONE = {
    "AsyncOperationCompletedHandler<SessionManager>",
    PELORIN_ASYNC_DONE PELORIN_MANAGER_RC ")",
    {0x10f0074e, 0x923d, 0x5510, {0x8f, 0x4a, 0xdd, 0xe3, 0x77, 0x54, 0xca, 0x0e}}};
inline constexpr ParameterizedIid ASYNC_PROPERTIES = {
    "IAsyncOperation<MediaProperties>",
    PELORIN_ASYNC_OP PELORIN_PROPERTIES_RC ")",
    {0xb185e6f3, 0xe0d8, 0x51cb, {0x91, 0x3f, 0xc9, 0x8d, 0x48, 0xc9, 0x3c, 0x46}}};
inline constexpr ParameterizedIid ASYNC_PROPERTIES_DONE = {
    "AsyncOperationCompletedHandler<MediaProperties>",
    PELORIN_ASYNC_DONE PELORIN_PROPERTIES_RC ")",
    {0x84593a3d, 0x951a, 0x55b6, {0x83, 0x53, 0x52, 0x05, 0xe5, 0x77, 0x79, 0x7b}}};
// Unlike the manager and the media properties, the result here is an interface and not a runtime
// class, hence the bare id as argument.
inline constexpr ParameterizedIid ASYNC_STREAM = {
    "IAsyncOperation<IRandomAccessStreamWithContentType>",
    PELORIN_ASYNC_OP PELORIN_STREAM_IFACE ")",
    {0xc4a57c5e, 0x32b0, 0x55b3, {0xad, 0x13, 0xce, 0x1c, 0x23, 0x04, 0x1e, 0xd6}}};
inline constexpr ParameterizedIid ASYNC_STREAM_DONE = {
    "AsyncOperationCompletedHandler<IRandomAccessStreamWithContentType>",
    PELORIN_ASYNC_DONE PELORIN_STREAM_IFACE ")",
    {0x3dddecf4, 0x1d39, 0x58e8, {0x83, 0xb1, 0xdb, 0xed, 0x54, 0x1c, 0x7f, 0x35}}};
// "u4" is the signature of UInt32; a basic type needs no id of its own.
inline constexpr ParameterizedIid ASYNC_UINT32 = {
    "IAsyncOperation<UInt32>",
    PELORIN_ASYNC_OP "u4)",
    {0xef60385f, 0xbe78, 0x584b, {0xaa, 0xef, 0x78, 0x29, 0xad, 0xa2, 0xb0, 0xde}}};
inline constexpr ParameterizedIid ASYNC_UINT32_DONE = {
    "AsyncOperationCompletedHandler<UInt32>",
    PELORIN_ASYNC_DONE "u4)",
    {0x9343b6e7, 0xe3d2, 0x5e4a, {0xab, 0x2d, 0x2b, 0xce, 0x49, 0x19, 0xa6, 0xa4}}};
// A collection follows the same scheme with another generic id. GetSessions returns this type
// directly, so no handler is paired with it.
inline constexpr ParameterizedIid SESSION_VECTOR_VIEW = {
    "IVectorView<Session>",
    "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};" PELORIN_SESSION_RC ")",
    {0x9b2672da, 0x5088, 0x5a1d, {0xac, 0xd9, 0xa3, 0xfc, 0x5e, 0xf1, 0xcf, 0xa4}}};
// Two type arguments, sender and event arguments, are separated by ";". Of the final "))", the
// first closes the rc( of the arguments and the second closes pinterface(.
inline constexpr ParameterizedIid MEDIA_PROPERTIES_CHANGED_HANDLER = {
    "TypedEventHandler<Session, MediaPropertiesChangedEventArgs>",
    "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};" PELORIN_SESSION_RC ";rc(" PELORIN_SMTC_NS
    "MediaPropertiesChangedEventArgs;"
    "{7d3741cb-adf0-5cef-91ba-cfabcdd77678}))",
    {0x0f2ce2b7, 0xafa7, 0x5ed0, {0x8c, 0xb6, 0x8c, 0x40, 0xcf, 0x9b, 0x3a, 0x5f}}};
// Shares the generic id and the sender with the handler above; only the arguments class differs,
// and that alone gives a different id.
inline constexpr ParameterizedIid PLAYBACK_INFO_CHANGED_HANDLER = {
    "TypedEventHandler<Session, PlaybackInfoChangedEventArgs>",
    "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};" PELORIN_SESSION_RC ";rc(" PELORIN_SMTC_NS
    "PlaybackInfoChangedEventArgs;"
    "{786756c2-bc0d-50a5-8807-054291fef139}))",
    {0x2bdf1426, 0xd41f, 0x5896, {0x89, 0x7f, 0xef, 0xc0, 0xb0, 0xfa, 0x73, 0x92}}};

#undef PELORIN_SMTC_NS
#undef PELORIN_ASYNC_OP
#undef PELORIN_ASYNC_DONE
#undef PELORIN_MANAGER_RC
#undef PELORIN_SESSION_RC
#undef PELORIN_PROPERTIES_RC
#undef PELORIN_STREAM_IFACE

// The element type and the count, 11 here, are deduced from the list. A new ParameterizedIid has
// to be added by hand to be part of it.
inline constexpr std::array ALL_PARAMETERIZED_IIDS{
    ASYNC_MANAGER,
    ASYNC_MANAGER_DONE,
    ASYNC_PROPERTIES,
    ASYNC_PROPERTIES_DONE,
    ASYNC_STREAM,
    ASYNC_STREAM_DONE,
    ASYNC_UINT32,
    ASYNC_UINT32_DONE,
    SESSION_VECTOR_VIEW,
    MEDIA_PROPERTIES_CHANGED_HANDLER,
    PLAYBACK_INFO_CHANGED_HANDLER,
};

// Runtime values: a TimeSpan or DateTime is one INT64 of 100-ns ticks; boolean is one byte.
using TimeSpan = INT64;
using DateTime = INT64;
using RtBool = std::uint8_t;
// One second is 10,000,000 ticks of 100 ns, so 2,255,000,000 ticks divided by this are 225.5 s.
// Being a double, it keeps the fraction that integer division would drop.
inline constexpr double TICKS_PER_SECOND = 10'000'000.0;

// PlaybackStatus.
enum class PlaybackStatus : INT32 {
  // The numbers are written out because they are what the Runtime stores through
  // get_PlaybackStatus. The INT32 base fixes the size of that write, and a value outside this list
  // can still be held.
  Closed = 0,
  Opened = 1,
  Changing = 2,
  Stopped = 3,
  Playing = 4,
  Paused = 5,
};

// Declared ahead because the operation and its completion handler name each other.
template <typename T>
struct IAsyncOperation;

// AsyncOperationCompletedHandler<T>: may be called on any thread.
template <typename T>
struct IAsyncOperationCompletedHandler : IUnknown {
  // Delegates derive from IUnknown and not from IInspectable, so Invoke is slot 3, counted from 0,
  // right after QueryInterface, AddRef and Release. With IInspectable as the base it would land in
  // slot 6.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>* operation, AsyncStatus status) = 0;
};

// IAsyncOperation<T>, where T is the result's ABI type; it also answers for IAsyncInfo.
template <typename T>
struct IAsyncOperation : IInspectable {
  // Slot 6, counted from 0: three from IUnknown and three from IInspectable come first. The
  // operation takes its own reference to the handler, so await_operation can release its own
  // straight after this call.
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;
  // Meant for an operation that has completed; await_operation calls it only after that status.
  // When T is an interface pointer, the reference passes to the caller, while a UINT32 is simply
  // copied.
  virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

// TypedEventHandler<TSender, TArgs>.
template <typename TSender, typename TArgs>
struct ITypedEventHandler : IUnknown {
  // Both pointers are borrowed for the duration of the call; a handler that keeps one has to
  // AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(TSender* sender, TArgs* args) = 0;
};

// IVectorView<T*>.
template <typename T>
struct IVectorView : IInspectable {
  // Indexes run from 0 to the size minus 1. The item arrives with a reference that the caller
  // releases.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(T* item, UINT32* index, RtBool* found) = 0;
  // A Runtime array crosses the ABI as a length followed by a pointer, so capacity and items
  // belong together; actual tells how many entries were filled.
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T** items,
                                            UINT32* actual) = 0;
};

// A pointer to an incomplete type is enough for the aliases and signatures that follow, so these
// interfaces can be named before they are declared in full.
struct IInputStream;
struct IRandomAccessStreamWithContentType;
struct IGlobalSystemMediaTransportControlsSession;
struct IGlobalSystemMediaTransportControlsSessionManager;
struct IGlobalSystemMediaTransportControlsSessionMediaProperties;
// With no methods here, the event only says that something changed; the new values have to be
// fetched from the session. Two separate types keep the two handler aliases below distinct.
struct IMediaPropertiesChangedEventArgs : IInspectable {};
struct IPlaybackInfoChangedEventArgs : IInspectable {};

using MediaPropertiesChangedHandler = ITypedEventHandler<IGlobalSystemMediaTransportControlsSession,
                                                         IMediaPropertiesChangedEventArgs>;
using PlaybackInfoChangedHandler =
    ITypedEventHandler<IGlobalSystemMediaTransportControlsSession, IPlaybackInfoChangedEventArgs>;

struct IRandomAccessStreamReference : IInspectable {
  // Yields the stream without content methods; awaiting it takes ASYNC_STREAM_DONE.
  virtual HRESULT STDMETHODCALLTYPE
  OpenReadAsync(IAsyncOperation<IRandomAccessStreamWithContentType*>** operation) = 0;
};

// Its own interface adds nothing; the stream answers for IRandomAccessStream.
struct IRandomAccessStreamWithContentType : IInspectable {};

struct IRandomAccessStream : IInspectable {
  // The size in bytes is 64 bits wide, while LoadAsync and ReadBytes take a UINT32, so it has to
  // be checked against a limit before it is narrowed.
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Size(UINT64 size) = 0;
  // Position 0 gives a view from the start of the stream. The result is the IInputStream that
  // CreateDataReader takes.
  virtual HRESULT STDMETHODCALLTYPE GetInputStreamAt(UINT64 position, IInputStream** stream) = 0;
  // IInspectable stands for an interface that isn't declared here. Every interface pointer has the
  // same size, so the slot keeps its shape.
  virtual HRESULT STDMETHODCALLTYPE GetOutputStreamAt(UINT64 position, IInspectable** stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Position(UINT64* position) = 0;
  virtual HRESULT STDMETHODCALLTYPE Seek(UINT64 position) = 0;
  virtual HRESULT STDMETHODCALLTYPE CloneStream(IRandomAccessStream** stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanRead(RtBool* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanWrite(RtBool* value) = 0;
};

struct IInputStream : IInspectable {
  // The buffer and the operation are typed as plain IInspectable, which is enough to hold the
  // slot; reading goes through IDataReader instead.
  virtual HRESULT STDMETHODCALLTYPE ReadAsync(IInspectable* buffer, UINT32 count, INT32 options,
                                              IInspectable** operation) = 0;
};

struct IDataReader : IInspectable {
  // Counts the bytes that are loaded but not yet read, which is the amount the Read methods can
  // still take without another LoadAsync.
  virtual HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InputStreamOptions(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InputStreamOptions(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadByte(BYTE* value) = 0;
  // Copies into the caller's buffer, which must have room for size bytes. That many must have been
  // loaded first, or the call fails.
  virtual HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 size, BYTE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadBuffer(UINT32 length, IInspectable** buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadBoolean(RtBool* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadGuid(GUID* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt16(INT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt32(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt64(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt16(UINT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt32(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt64(UINT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadSingle(FLOAT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadDouble(DOUBLE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadString(UINT32 length, HSTRING* value) = 0;
  // DateTime and TimeSpan are both INT64, so the compiler would not notice if this slot and the
  // next were swapped.
  virtual HRESULT STDMETHODCALLTYPE ReadDateTime(DateTime* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadTimeSpan(TimeSpan* value) = 0;
  // Has to complete before the Read methods find any data. Its UINT32 result is the number of
  // bytes loaded, which can be less than count when the stream ends early, so read by the result
  // and not by the request.
  virtual HRESULT STDMETHODCALLTYPE LoadAsync(UINT32 count,
                                              IAsyncOperation<UINT32>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IInspectable** buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE DetachStream(IInputStream** stream) = 0;
};

struct IDataReaderFactory : IInspectable {
  // The only way to a reader declared here that is tied to a stream.
  virtual HRESULT STDMETHODCALLTYPE CreateDataReader(IInputStream* input, IDataReader** reader) = 0;
};

struct IGlobalSystemMediaTransportControlsSessionMediaProperties : IInspectable {
  // The string getters hand over an HSTRING that the caller must delete; RtString::put() gives
  // them a slot that does so. A null HSTRING is the Runtime's empty string, not an error.
  virtual HRESULT STDMETHODCALLTYPE get_Title(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TrackNumber(INT32* value) = 0;
  // Typed as IInspectable to keep the slot. A caller would still receive a counted reference and
  // have to release it.
  virtual HRESULT STDMETHODCALLTYPE get_Genres(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTrackCount(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable** value) = 0;
  // A successful call can still give null when the media has no picture, so the pointer needs a
  // check besides the HRESULT.
  virtual HRESULT STDMETHODCALLTYPE get_Thumbnail(IRandomAccessStreamReference** value) = 0;
};

struct IGlobalSystemMediaTransportControlsSessionTimelineProperties : IInspectable {
  // Times are in ticks; divide by TICKS_PER_SECOND. The track's length is the end minus the start,
  // since the start need not be 0.
  virtual HRESULT STDMETHODCALLTYPE get_StartTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EndTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MinSeekTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxSeekTime(TimeSpan* value) = 0;
  // The position as it was at get_LastUpdatedTime, not at the moment of the call. While playing,
  // the time passed since then has to be added: 630,000,000 ticks updated 2 s ago mean about 65 s
  // at normal speed.
  virtual HRESULT STDMETHODCALLTYPE get_Position(TimeSpan* value) = 0;
  // A point in time in ticks since the start of 1601 in UTC, whereas the values above are
  // durations, although both are an INT64.
  virtual HRESULT STDMETHODCALLTYPE get_LastUpdatedTime(DateTime* value) = 0;
};

struct IGlobalSystemMediaTransportControlsSessionPlaybackInfo : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Controls(IInspectable** value) = 0;
  // Written directly as an INT32 enum. The neighbouring getters return objects, which for optional
  // values such as the rate are boxed and may be null.
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackStatus(PlaybackStatus* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AutoRepeatMode(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackRate(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsShuffleActive(IInspectable** value) = 0;
};

using AsyncBool = IAsyncOperation<RtBool>;

struct IGlobalSystemMediaTransportControlsSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* value) = 0;
  // Awaited with ASYNC_PROPERTIES_DONE, unlike the timeline and playback info below, which are
  // returned at once.
  virtual HRESULT STDMETHODCALLTYPE TryGetMediaPropertiesAsync(
      IAsyncOperation<IGlobalSystemMediaTransportControlsSessionMediaProperties*>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetTimelineProperties(IGlobalSystemMediaTransportControlsSessionTimelineProperties** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetPlaybackInfo(IGlobalSystemMediaTransportControlsSessionPlaybackInfo** value) = 0;
  // The Try methods complete with an RtBool that says whether the request succeeded, so a good
  // HRESULT alone doesn't mean that playback changed. Awaiting one would need a ParameterizedIid
  // for the boolean handler, which the list above doesn't have.
  virtual HRESULT STDMETHODCALLTYPE TryPlayAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryPauseAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryStopAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRecordAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryFastForwardAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRewindAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipNextAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeAutoRepeatModeAsync(INT32 mode,
                                                                 AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangePlaybackRateAsync(DOUBLE rate,
                                                               AsyncBool** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeShuffleActiveAsync(RtBool active,
                                                                AsyncBool** operation) = 0;
  // Takes ticks, not seconds: 30 s is 300,000,000.
  virtual HRESULT STDMETHODCALLTYPE TryChangePlaybackPositionAsync(INT64 position,
                                                                   AsyncBool** operation) = 0;
  // No handler type is declared for this event, so the parameter is the base that delegates share,
  // IUnknown.
  virtual HRESULT STDMETHODCALLTYPE
  add_TimelinePropertiesChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  // Takes the token that the matching add_ call wrote, by value; a token from another event
  // doesn't fit.
  virtual HRESULT STDMETHODCALLTYPE
  remove_TimelinePropertiesChanged(EventRegistrationToken token) = 0;
  // The handler has to answer for PLAYBACK_INFO_CHANGED_HANDLER.iid. The session holds a reference
  // to it until the token is removed.
  virtual HRESULT STDMETHODCALLTYPE add_PlaybackInfoChanged(PlaybackInfoChangedHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PlaybackInfoChanged(EventRegistrationToken token) = 0;
  // The same contract with MEDIA_PROPERTIES_CHANGED_HANDLER.iid.
  virtual HRESULT STDMETHODCALLTYPE add_MediaPropertiesChanged(
      MediaPropertiesChangedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MediaPropertiesChanged(EventRegistrationToken token) = 0;
};

struct IGlobalSystemMediaTransportControlsSessionManager : IInspectable {
  // Can succeed with a null session when no application offers one, so check the pointer before
  // using it.
  virtual HRESULT STDMETHODCALLTYPE
  GetCurrentSession(IGlobalSystemMediaTransportControlsSession** session) = 0;
  // The view and each session taken from it are separate references, and each has to be released.
  virtual HRESULT STDMETHODCALLTYPE
  GetSessions(IVectorView<IGlobalSystemMediaTransportControlsSession>** sessions) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_CurrentSessionChanged(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_CurrentSessionChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SessionsChanged(IUnknown* handler,
                                                        EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SessionsChanged(EventRegistrationToken token) = 0;
};

struct IGlobalSystemMediaTransportControlsSessionManagerStatics : IInspectable {
  // The entry point: the statics belong to the class named by SESSION_MANAGER_CLASS and are
  // reached under IID_MANAGER_STATICS. The manager itself arrives as the operation's result,
  // awaited with ASYNC_MANAGER_DONE.
  virtual HRESULT STDMETHODCALLTYPE
  RequestAsync(IAsyncOperation<IGlobalSystemMediaTransportControlsSessionManager*>** operation) = 0;
};

}  // namespace pelorin::platform::windows::abi

#pragma GCC diagnostic pop
