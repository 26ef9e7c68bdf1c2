// A pdh.dll for tests, placed beside a test executable so that the loader takes it before the
// system's. It serves the counter \Thermal Zone Information(*)\Temperature from
// $PELORIN_FAKE_PDH_ZONES ("name=kelvin;name=kelvin", read at each collection); without that
// variable the counter is missing, as under Wine (PDH_CSTATUS_NO_OBJECT).
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using PdhStatus = LONG;
// The status and format values are spelled out here because the file includes no PDH header.
// Callers test results against their own PDH constants, so the numbers have to agree.
constexpr PdhStatus PDH_OK = 0;
constexpr PdhStatus NO_OBJECT = static_cast<PdhStatus>(0xC0000BB8);
constexpr PdhStatus MORE_DATA = static_cast<PdhStatus>(0x800007D2);
constexpr PdhStatus INVALID_HANDLE = static_cast<PdhStatus>(0xC0000BBC);
constexpr DWORD VALID_DATA = 0;
constexpr DWORD FORMAT_DOUBLE = 0x00000200;

// Value and Item have to keep the memory layout of PDH_FMT_COUNTERVALUE and
// PDH_FMT_COUNTERVALUE_ITEM_W, because the caller reads the filled buffer through those types.
struct Value {
  DWORD status;
  union {
    LONG long_value;
    double double_value;
    LONGLONG large_value;
  };
};
struct Item {
  LPWSTR name;
  Value value;
};

struct Query {
  std::vector<std::pair<std::wstring, double>> zones;
  bool has_counter = false;
};

std::vector<std::pair<std::wstring, double>> scripted_zones() {
  std::vector<std::pair<std::wstring, double>> zones;
  const char* text = std::getenv("PELORIN_FAKE_PDH_ZONES");
  if (text == nullptr) {
    return zones;
  }
  std::istringstream in(text);
  std::string entry;
  while (std::getline(in, entry, ';')) {
    const auto equals = entry.find('=');
    // An entry without '=' is skipped, for example the empty one between two semicolons.
    if (equals == std::string::npos) {
      continue;
    }
    const std::string name = entry.substr(0, equals);
    // Widening goes byte by byte, with no decoding, which suits plain ASCII zone names.
    zones.emplace_back(std::wstring(name.begin(), name.end()), std::stod(entry.substr(equals + 1)));
  }
  return zones;
}

}  // namespace

extern "C" {

__declspec(dllexport) PdhStatus WINAPI PdhOpenQueryW(LPCWSTR, DWORD_PTR, HANDLE* query) {
  *query = reinterpret_cast<HANDLE>(new Query());
  return PDH_OK;
}

__declspec(dllexport) PdhStatus WINAPI
    PdhAddEnglishCounterW(HANDLE query, LPCWSTR path, DWORD_PTR, HANDLE* counter) {
  auto* q = reinterpret_cast<Query*>(query);
  if (q == nullptr) {
    return INVALID_HANDLE;
  }
  if (std::getenv("PELORIN_FAKE_PDH_ZONES") == nullptr ||
      std::wcscmp(path, L"\\Thermal Zone Information(*)\\Temperature") != 0) {
    return NO_OBJECT;
  }
  // The query handle doubles as the counter handle, so a counter is valid only until
  // PdhCloseQuery; has_counter records that the path was accepted.
  q->has_counter = true;
  *counter = query;
  return PDH_OK;
}

// Until the first collection the zone list is empty, and the array call then reports a count of 0.
__declspec(dllexport) PdhStatus WINAPI PdhCollectQueryData(HANDLE query) {
  auto* q = reinterpret_cast<Query*>(query);
  if (q == nullptr) {
    return INVALID_HANDLE;
  }
  q->zones = scripted_zones();
  return PDH_OK;
}

__declspec(dllexport) PdhStatus WINAPI
    PdhGetFormattedCounterArrayW(HANDLE counter, DWORD format, DWORD* size, DWORD* count,
                                 Item* items) {
  auto* q = reinterpret_cast<Query*>(counter);
  if (q == nullptr || !q->has_counter || format != FORMAT_DOUBLE) {
    return INVALID_HANDLE;
  }
  // The buffer holds all the items first, then their names with terminators. One zone "TZ00" needs
  // 24 bytes for its Item on 64-bit Windows plus 5 * 2 for the name, 34 in all.
  DWORD needed = static_cast<DWORD>(q->zones.size() * sizeof(Item));
  for (const auto& zone : q->zones) {
    needed += static_cast<DWORD>((zone.first.size() + 1) * sizeof(wchar_t));
  }
  // Callers ask twice: a null items pointer or a short buffer yields the size and count to
  // allocate for, and the second call fills the buffer.
  if (items == nullptr || *size < needed) {
    *size = needed;
    *count = static_cast<DWORD>(q->zones.size());
    return MORE_DATA;
  }
  // Names are packed right behind the last item, and each item points into that area, so the
  // strings live exactly as long as the caller's buffer.
  auto* names = reinterpret_cast<wchar_t*>(items + q->zones.size());
  for (std::size_t i = 0; i < q->zones.size(); ++i) {
    const auto& [name, kelvin] = q->zones[i];
    std::wmemcpy(names, name.c_str(), name.size() + 1);
    items[i].name = names;
    items[i].value.status = VALID_DATA;
    items[i].value.double_value = kelvin;
    names += name.size() + 1;
  }
  *size = needed;
  *count = static_cast<DWORD>(q->zones.size());
  return PDH_OK;
}

__declspec(dllexport) PdhStatus WINAPI PdhCloseQuery(HANDLE query) {
  delete reinterpret_cast<Query*>(query);
  return PDH_OK;
}

}  // extern "C"
