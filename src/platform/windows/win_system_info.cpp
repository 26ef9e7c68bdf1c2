// Fixed facts of the machine: version from ntdll (GetVersionEx reports what the manifest asks
// for, not the system), board and CPU names from the registry, GPU names through DXGI.
#include <windows.h>
// windows.h first: dxgi.h relies on its types.
#include <dxgi.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "common/text.h"
#include "platform/system_info.h"
#include "platform/wide_text.h"
#include "platform/windows/registry_text.h"

namespace pelorin::platform {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);

OSVERSIONINFOEXW system_version() {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // Every Windows process has ntdll loaded, so the handle is only looked up. It adds no reference
  // and must not be freed.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
  // The function returns an NTSTATUS, where 0 means success, and does not report through
  // GetLastError.
  if (!get_version || get_version(&version) != 0) {
    throw std::runtime_error("Cannot read the Windows version");
  }
  return version;
}

std::string version_text(const OSVERSIONINFOEXW& version) {
  return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
         "." + std::to_string(version.dwBuildNumber);
}

class WindowsSystemInfo : public SystemInfoSource {
 public:
  std::string host_name() override {
    std::array<wchar_t, 256> name{};
    // Goes in as the buffer's capacity in characters and comes back as the name's length without
    // the terminator, which is why the string below is built from it.
    DWORD size = static_cast<DWORD>(name.size());
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
      throw std::runtime_error("Cannot read the host name: " + windows::error_text(GetLastError()));
    }
    return windows::narrow(std::wstring(name.data(), size));
  }

  std::string os_name() override { return "Windows"; }

  // "10" or "11": Windows 11 still reports version 10.0 and is told apart by its build.
  std::string os_release() override {
    const OSVERSIONINFOEXW version = system_version();
    // Build 19045 gives "10" and build 22631 gives "11", though both report 10.0.
    if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000) {
      return "11";
    }
    // Windows 7 to 8.1 share major version 6 and differ in the minor one. Any other 6.x leaves the
    // switch and returns plain "6".
    if (version.dwMajorVersion == 6) {
      switch (version.dwMinorVersion) {
        case 1:
          return "7";
        case 2:
          return "8";
        case 3:
          return "8.1";
        default:
          break;
      }
    }
    return std::to_string(version.dwMajorVersion);
  }

  std::string os_description() override {
    const OSVERSIONINFOEXW version = system_version();
    // Version 10.0, build 19045, without a service pack gives "Windows-10-10.0.19045-SP0".
    return "Windows-" + os_release() + "-" + version_text(version) + "-SP" +
           std::to_string(version.wServicePackMajor);
  }

  std::string os_version() override { return version_text(system_version()); }

  std::optional<BoardIds> board() override {
    constexpr const wchar_t* BIOS_KEY = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
    const auto vendor = windows::machine_registry_text(BIOS_KEY, L"BaseBoardManufacturer");
    const auto product = windows::machine_registry_text(BIOS_KEY, L"BaseBoardProduct");
    // The pair is given only when both values were read; one alone counts as no board.
    if (!vendor || !product) {
      return std::nullopt;
    }
    return BoardIds{*vendor, *product};
  }

  std::string processor_name() override {
    // A missing registry value becomes an empty string instead of an error. The copy is made
    // within this one expression, while the temporary text being trimmed still exists.
    return std::string(trim_ascii(
        windows::machine_registry_text(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                                       L"ProcessorNameString")
            .value_or("")));
  }

  std::string machine() override {
    SYSTEM_INFO info{};
    // Asks for the machine's architecture, not the process's: a 32-bit build on x64 Windows still
    // gets "AMD64". Architectures not listed below give an empty string.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_AMD64:
        return "AMD64";
      case PROCESSOR_ARCHITECTURE_ARM64:
        return "ARM64";
      case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
      default:
        return "";
    }
  }
};

// Lets unique_ptr own a COM object by giving back its one reference. unique_ptr does not call it
// for a null pointer.
struct Releaser {
  void operator()(IUnknown* object) const { object->Release(); }
};

// Adapter names through DXGI, the software rasteriser left out.
class DxgiGpuEnumerator : public GpuEnumerator {
 public:
  std::vector<std::string> gpu_names() override {
    IDXGIFactory1* raw_factory = nullptr;
    // Without a DXGI factory the list is empty; callers get no exception and cannot tell this from
    // a machine without a GPU.
    if (FAILED(
            CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&raw_factory)))) {
      return {};
    }
    std::unique_ptr<IDXGIFactory1, Releaser> factory(raw_factory);
    std::vector<std::string> names;
    // Has no upper bound of its own: adapters are asked for by rising index until DXGI answers
    // that there is none at that index.
    for (UINT index = 0;; ++index) {
      IDXGIAdapter1* raw_adapter = nullptr;
      if (factory->EnumAdapters1(index, &raw_adapter) == DXGI_ERROR_NOT_FOUND) {
        break;
      }
      // Takes ownership at once, so the adapter is released on the continue below as well as at
      // the end of each round.
      std::unique_ptr<IDXGIAdapter1, Releaser> adapter(raw_adapter);
      DXGI_ADAPTER_DESC1 description{};
      // An adapter that cannot be described, or is done in software, is passed over without ending
      // the search for those after it.
      if (FAILED(adapter->GetDesc1(&description)) ||
          (description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) {
        continue;
      }
      const std::string name(trim_ascii(windows::narrow(description.Description)));
      // Only blank names are dropped. Two identical cards give the same name twice, in DXGI's
      // order.
      if (!name.empty()) {
        names.push_back(name);
      }
    }
    return names;
  }
};

}  // namespace

std::unique_ptr<SystemInfoSource> make_system_info_source() {
  return std::make_unique<WindowsSystemInfo>();
}

std::shared_ptr<GpuEnumerator> make_gpu_enumerator() {
  return std::make_shared<DxgiGpuEnumerator>();
}

}  // namespace pelorin::platform
