// A WMI client-side provider for tests, registered in a test's Wine prefix as the class of
// CLSID_WbemLocator. The namespace named in the script file ($PELORIN_FAKE_WMI_SCRIPT) is served
// from that file, read again at every query; every other namespace goes to the system's own
// wbemprox.dll. Script lines:
//   namespace root\LibreHardwareMonitor
//   delay_ms 6000                                   (each query first sleeps this long)
//   hardware <HardwareType>|<Identifier>|<Name>|<Parent>
//   sensor <SensorType>|<Identifier>|<Name>|<Value>|<Parent>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Converts UTF-8 in two passes: the first call, with no output buffer, returns the number of wide
// characters, and the second fills a string of that size. Empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error, not as an empty result.
std::wstring widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // The length was passed explicitly, so n counts no terminator. A two-byte UTF-8 character
  // followed by "C" is 3 bytes in and gives n = 2.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Maps character by character, so the length and every position stay the same. parse_query depends
// on this when it uses an index found in the lowered text on the original.
std::wstring lower(std::wstring text) {
  for (auto& c : text) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  // getline yields nothing after a trailing separator, so the last empty field is added by hand.
  // "Cpu|/cpu/0|CPU|" gives three parts from the loop and a fourth, empty one here; without it, a
  // hardware line with no parent would fail the field count in read_script.
  if (!text.empty() && text.back() == separator) {
    parts.emplace_back();
  }
  return parts;
}

// One column value: is_number decides whether number or text counts. The defaults let a text
// property be written as just {text} in the row initializers. The number is a float because
// Object::Get hands it out as VT_R4.
struct Property {
  std::wstring text;
  bool is_number = false;
  float number = 0;
};
using Row = std::map<std::wstring, Property>;

// The parsed script file. An empty name_space means that no namespace is served from the script,
// and Locator then passes every connection on to the system.
struct Script {
  std::wstring name_space;
  DWORD delay_ms = 0;
  std::vector<Row> hardware;
  std::vector<Row> sensors;
};

// Parses the whole file afresh on each call, so a test can change the script between queries. An
// unset variable or a file that cannot be opened gives an empty Script. Lines with an unknown
// first word or the wrong number of fields are passed over without an error, and a repeated
// namespace or delay_ms line replaces the earlier one.
Script read_script() {
  Script script;
  const char* path = std::getenv("PELORIN_FAKE_WMI_SCRIPT");
  if (path == nullptr) {
    return script;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A carriage return left at the end of the line would become part of the last field, and a
    // Parent ending in one would never equal the literal in a query.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Only the first space separates the keyword from its data, so later spaces stay in the
    // fields: "hardware Cpu|/cpu/0|Test CPU|" keeps the name "Test CPU".
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      continue;
    }
    const std::string word = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    const auto fields = split(rest, '|');
    if (word == "namespace") {
      script.name_space = widen(rest);
    } else if (word == "delay_ms") {
      script.delay_ms = static_cast<DWORD>(std::stoul(rest));
    } else if (word == "hardware" && fields.size() == 4) {
      // The keys are the property names callers pass to Object::Get, spelled exactly as here. Both
      // kinds of row need a Parent entry, because ExecQuery reads it with at(), which throws if
      // the key is absent.
      script.hardware.push_back({{L"HardwareType", {widen(fields[0])}},
                                 {L"Identifier", {widen(fields[1])}},
                                 {L"Name", {widen(fields[2])}},
                                 {L"Parent", {widen(fields[3])}}});
    } else if (word == "sensor" && fields.size() == 5) {
      // Value is the one numeric column; the others are served as strings.
      Property value;
      value.is_number = true;
      value.number = std::stof(fields[3]);
      script.sensors.push_back({{L"SensorType", {widen(fields[0])}},
                                {L"Identifier", {widen(fields[1])}},
                                {L"Name", {widen(fields[2])}},
                                {L"Value", value},
                                {L"Parent", {widen(fields[4])}}});
    }
  }
  return script;
}

// "root\x" and "\\.\root\x" name the same namespace.
std::wstring plain_namespace(const wchar_t* path) {
  // A null path becomes an empty string. With the prefix removed and the case folded,
  // "\\.\ROOT\LibreHardwareMonitor" turns into "root\librehardwaremonitor".
  std::wstring text = lower(path ? path : L"");
  for (const std::wstring prefix : {L"\\\\.\\", L"//./"}) {
    // rfind with position 0 can match only at the very start, so it serves as a starts-with test.
    if (text.rfind(prefix, 0) == 0) {
      text = text.substr(prefix.size());
    }
  }
  return text;
}

// Reference counting shared by the COM classes below. The count starts at 1, so whoever calls new
// owns one reference and has to release or hand it over. Instances have to come from new, because
// the last Release deletes them.
template <typename... Interfaces>
class Unknown : public Interfaces... {
 public:
  // Release deletes through this base class, so the destructor has to be virtual for members of
  // the derived class, such as the row held by Object, to be destroyed too.
  virtual ~Unknown() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because _refs no longer exists once the object has deleted
    // itself.
    const ULONG left = --_refs;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  bool answers(REFIID iid, const IID& own) const { return IsEqualIID(iid, own) != 0; }

 private:
  // Atomic, so that AddRef and Release from several threads do not lose a count.
  std::atomic<ULONG> _refs{1};
};

// One result row presented as a WMI object. It owns its row, so it stays usable after the
// enumerator that made it is released. Only Get is backed by data; the other IWbemClassObject
// methods return E_NOTIMPL.
class Object : public Unknown<IWbemClassObject> {
 public:
  explicit Object(Row row) : _row(std::move(row)) {}
  // The reference added here belongs to the caller. An unknown interface leaves the count alone
  // and sets the output to null, as COM requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (answers(iid, IID_IUnknown) || answers(iid, IID_IWbemClassObject)) {
      AddRef();
      *out = static_cast<IWbemClassObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type,
                                LONG* flavor) override {
    // The lookup is case-sensitive: "Value" is found, "value" is not. A Value requested from a
    // hardware row ends in WBEM_E_NOT_FOUND, since only sensor rows have that key.
    const auto it = _row.find(name ? name : L"");
    if (it == _row.end()) {
      return WBEM_E_NOT_FOUND;
    }
    // Each output is optional, and a null pointer skips it. A string is a fresh BSTR that the
    // caller frees, normally with VariantClear.
    if (value) {
      VariantInit(value);
      if (it->second.is_number) {
        value->vt = VT_R4;
        value->fltVal = it->second.number;
      } else {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(it->second.text.c_str());
      }
    }
    // The reported type has to agree with the variant set above: CIM_REAL32 goes with VT_R4,
    // CIM_STRING with VT_BSTR.
    if (type) {
      *type = it->second.is_number ? CIM_REAL32 : CIM_STRING;
    }
    if (flavor) {
      *flavor = 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**,
                                      IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*,
                                      IWbemClassObject*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**,
                                       IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

 private:
  Row _row;
};

// Enumerator over the rows ExecQuery selected. It holds its own copy, so a later change to the
// script does not affect an enumeration already under way.
class Rows : public Unknown<IEnumWbemClassObject> {
 public:
  explicit Rows(std::vector<Row> rows) : _rows(std::move(rows)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (answers(iid, IID_IUnknown) || answers(iid, IID_IEnumWbemClassObject)) {
      AddRef();
      *out = static_cast<IEnumWbemClassObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    _next = 0;
    return S_OK;
  }
  // The timeout is ignored because the rows are already in memory. With 3 rows and count 2, the
  // first call returns 2 objects and WBEM_S_NO_ERROR, the next returns 1 and WBEM_S_FALSE, and any
  // further call returns 0 and WBEM_S_FALSE until Reset.
  HRESULT STDMETHODCALLTYPE Next(LONG, ULONG count, IWbemClassObject** objects,
                                 ULONG* returned) override {
    ULONG n = 0;
    while (n < count && _next < _rows.size()) {
      // The initial reference of each new Object passes to the caller, who has to release it.
      objects[n++] = new Object(_rows[_next++]);
    }
    *returned = n;
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG) override { return E_NOTIMPL; }

 private:
  std::vector<Row> _rows;
  std::size_t _next = 0;
};

// The class after FROM and the literal of "WHERE Parent = '...'", when there is one.
bool parse_query(const std::wstring& wql, std::wstring& from, std::wstring& parent,
                 bool& filtered) {
  // Keywords and the class name are matched in a lowered copy, while the literal is later read
  // from wql itself, so its case is preserved for the comparison with Parent.
  const std::wstring text = lower(wql);
  const auto at = text.find(L" from ");
  if (at == std::wstring::npos) {
    return false;
  }
  // 6 is the length of " from ". In "SELECT * FROM Sensor WHERE Parent = '/cpu/0'" the match is at
  // 8, so the class name runs from 14 up to the space at 20, giving "sensor".
  auto start = at + 6;
  auto end = text.find(L' ', start);
  from = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  filtered = false;
  // Only this exact wording, with a single space, counts as a filter. Without it the query
  // succeeds unfiltered and selects all rows of the class.
  const auto where = text.find(L"where parent", start);
  if (where == std::wstring::npos) {
    return true;
  }
  // The position found in the lowered text is valid in wql because lower keeps the length
  // unchanged.
  auto quote = wql.find(L'\'', where);
  if (quote == std::wstring::npos) {
    return false;
  }
  filtered = true;
  // Characters are appended to parent, so the caller has to pass it in empty.
  for (auto i = quote + 1; i < wql.size(); ++i) {
    if (wql[i] == L'\\' && i + 1 < wql.size()) {
      parent += wql[++i];
    } else if (wql[i] == L'\'') {
      return true;
    } else {
      parent += wql[i];
    }
  }
  // The text ended before the closing quote, so the query counts as malformed.
  return false;
}

// The connection to the scripted namespace. It keeps no state besides its reference count, because
// ExecQuery loads the script itself; every other IWbemServices method returns E_NOTIMPL.
class Services : public Unknown<IWbemServices> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (answers(iid, IID_IUnknown) || answers(iid, IID_IWbemServices)) {
      AddRef();
      *out = static_cast<IWbemServices*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                                      IEnumWbemClassObject** result) override {
    *result = nullptr;
    // Only WQL is accepted, in any letter case. This test comes before the script is read, so a
    // refused language does not incur the delay.
    if (!language || lower(language) != L"wql" || !query) {
      return WBEM_E_INVALID_QUERY_TYPE;
    }
    // Read once per query, so that the delay and the rows come from the same state of the file.
    const Script script = read_script();
    if (script.delay_ms > 0) {
      Sleep(script.delay_ms);  // a provider that takes its time, whatever the caller asked
    }
    std::wstring from;
    std::wstring parent;
    bool filtered = false;
    // Parsing follows the sleep, so a malformed query also takes the scripted delay before it
    // fails.
    if (!parse_query(query, from, parent, filtered)) {
      return WBEM_E_INVALID_QUERY;
    }
    // Points into script, which lives until the end of this call; the selected rows are therefore
    // copied before they go to the enumerator.
    const std::vector<Row>* source = nullptr;
    if (from == L"hardware") {
      source = &script.hardware;
    } else if (from == L"sensor") {
      source = &script.sensors;
    } else {
      return WBEM_E_INVALID_CLASS;
    }
    std::vector<Row> rows;
    for (const auto& row : *source) {
      // The separate flag distinguishes no filter from Parent = '', which selects just the rows
      // with an empty parent, such as top-level hardware. The comparison is exact, including case.
      if (!filtered || row.at(L"Parent").text == parent) {
        rows.push_back(row);
      }
    }
    *result = new Rows(std::move(rows));
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                          IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                      IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*,
                                     IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*,
                                          IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*,
                                        IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*,
                                            IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*,
                                                 IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*,
                                        IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*,
                                           IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*,
                                                IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*,
                                               IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                                    IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemClassObject*, IWbemClassObject**,
                                       IWbemCallResult**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                            IWbemClassObject*, IWbemObjectSink*) override {
    return E_NOTIMPL;
  }
};

// The system's own locator, for every namespace the script does not serve.
HRESULT system_locator(IWbemLocator** locator) {
  wchar_t folder[MAX_PATH] = {};
  // On success the result is the length without the terminator; if the buffer is too small it is
  // the size required, hence the test against MAX_PATH as well as 0.
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return E_FAIL;
  }
  // The DLL is loaded by its full path instead of asking COM for CLSID_WbemLocator, since that
  // class is registered to this provider and the request would lead back here.
  const std::wstring path = std::wstring(folder, length) + L"\\wbem\\wbemprox.dll";
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  // DllGetClassObject is the entry point COM itself uses, so calling it directly obtains the
  // system's class factory without a registry lookup. The module stays loaded, because the locator
  // returned runs code inside it.
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (get == nullptr) {
    return E_FAIL;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = get(CLSID_WbemLocator, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    return hr;
  }
  hr = factory->CreateInstance(nullptr, IID_IWbemLocator, reinterpret_cast<void**>(locator));
  // The factory is released whether or not creation succeeded; a locator it created has its own
  // reference, owned by the caller.
  factory->Release();
  return hr;
}

// Decides for each connection who serves it: a matching namespace gets a Services object, and
// anything else is forwarded to the system locator.
class Locator : public Unknown<IWbemLocator> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (answers(iid, IID_IUnknown) || answers(iid, IID_IWbemLocator)) {
      AddRef();
      *out = static_cast<IWbemLocator*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR path, const BSTR user, const BSTR password,
                                          const BSTR locale, LONG flags, const BSTR authority,
                                          IWbemContext* context,
                                          IWbemServices** services) override {
    const Script script = read_script();
    // The check for an empty name matters: without a script, a null or empty path would otherwise
    // equal the empty namespace and be served here. Only the requested path loses its "\\.\"
    // prefix, so the script has to give the namespace in its plain form.
    if (!script.name_space.empty() && plain_namespace(path) == lower(script.name_space)) {
      *services = new Services();
      return WBEM_S_NO_ERROR;
    }
    IWbemLocator* system = nullptr;
    HRESULT hr = system_locator(&system);
    if (FAILED(hr)) {
      return hr;
    }
    // The arguments are forwarded unchanged, and the system's result goes straight back to the
    // caller. The scripted branch above does not look at the user, password or flags.
    hr = system->ConnectServer(path, user, password, locale, flags, authority, context, services);
    system->Release();
    return hr;
  }
};

// Class factory that COM receives from DllGetClassObject and uses to create a Locator.
class Factory : public Unknown<IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (answers(iid, IID_IUnknown) || answers(iid, IID_IClassFactory)) {
      AddRef();
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    // Aggregation is refused because these classes keep their own reference count and cannot
    // delegate to an outer object.
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    auto* locator = new Locator();
    const HRESULT hr = locator->QueryInterface(iid, out);
    // Drops the reference from new. If QueryInterface succeeded, the count goes from 2 to 1 and
    // the caller holds the last one; if it refused the interface, the count reaches 0 and the
    // locator is deleted.
    locator->Release();
    return hr;
  }
  // No lock count is needed, since DllCanUnloadNow never allows unloading.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// Entry point through which COM obtains the factory; CLSID_WbemLocator is the only class offered.
// The factory is created, queried and released in the same pattern as in Factory::CreateInstance,
// so a refused interface leaves nothing allocated.
extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  *out = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_WbemLocator)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  auto* factory = new Factory();
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

// S_FALSE keeps the DLL in memory. Live objects are not counted, and unloading while a caller
// still held one would leave its methods pointing at unmapped code.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
  return S_FALSE;
}
