/*
 * Runs the sensor code end to end against a scripted machine: the readers of WMI and of thermal
 * zones, and the HardwareMonitor on top of them. The fixture enters a test DLL in the registry as
 * the WMI locator, writes a text script and names that file in an environment variable; zones come
 * from a second variable. Registration and variables must be in place before a computer is opened.
 * Tests steer the readings by rewriting the script or a variable, even between two polls, and
 * compare values, errors and printed lines.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"
#include "listener/metrics/hardware_monitor.h"
#include "platform/executable_path.h"
#include "platform/hardware_sensors.h"
#include "platform/windows/wmi_client.h"
#include "platform/windows/wmi_sensors.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

// Relative to HKEY_LOCAL_MACHINE. COM loads an in-process server from the DLL path in this key's
// default value, so writing that value swaps the locator.
constexpr const wchar_t* LOCATOR_KEY =
    L"Software\\Classes\\CLSID\\{4590F811-1D3A-11D0-891F-00AA004B2E24}\\InprocServer32";

// The test provider as the WMI locator of this prefix for the test's life; the server that was
// registered before comes back afterwards.
class LocatorRegistration {
 public:
  LocatorRegistration() {
    wchar_t old[MAX_PATH * 2] = {};
    // In bytes, not characters, as are the sizes passed to RegSetValueExW below.
    DWORD size = sizeof old;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, LOCATOR_KEY, nullptr, RRF_RT_REG_SZ, nullptr, old,
                     &size) == ERROR_SUCCESS) {
      _previous = old;
    }
    const auto dll = platform::current_executable_path().parent_path() / "fake_wmi_provider.dll";
    set(dll.wstring());
  }
  ~LocatorRegistration() {
    if (_previous) {
      set(*_previous);
    }
  }
  LocatorRegistration(const LocatorRegistration&) = delete;
  LocatorRegistration& operator=(const LocatorRegistration&) = delete;

 private:
  static void set(const std::wstring& path) {
    HKEY key = nullptr;
    // A failed ASSERT_EQ leaves set() alone, before the null key is used; the constructor or
    // destructor that called it carries on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, LOCATOR_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A null value name means the key's default value. The + 1 stores the terminating zero that
    // REG_SZ data must include: a path of 10 characters takes 22 bytes.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    const std::wstring both = L"Both";
    RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(both.c_str()),
                   static_cast<DWORD>((both.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  std::optional<std::wstring> _previous;
};

// Collects the printed lines while it lives, then puts back the sink that was there before. The
// sink holds a pointer to this object, so the object must stay where it was built; its mutex
// already rules out copies.
class Lines {
 public:
  Lines() {
    _previous = set_line_sink([this](std::string_view line) {
      std::lock_guard guard(_mutex);
      _lines.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink no longer points here when the mutex and
  // the lines go.
  ~Lines() { set_line_sink(_previous); }
  std::vector<std::string> get() const {
    std::lock_guard guard(_mutex);
    return _lines;
  }
  bool has(const std::string& line) const {
    // Searches a copy: get() takes the mutex itself, which is not recursive, so it must not be
    // held here.
    const auto all = get();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool any_contains(const std::string& text) const {
    const auto all = get();
    return std::any_of(all.begin(), all.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
  LineSink _previous;
};

// A machine as the hardware-monitor program publishes it: a CPU with a package and a Tctl
// sensor and an average published as 0 (no reading), a GPU with core temperature and load, a
// SuperIO chip under the motherboard, an NVMe drive, and memory that is not used.
std::string machine_script(const std::string& name_space, double cpu_package = 64.4) {
  // Fields are separated by |: a hardware line gives type, identifier, name and parent, a sensor
  // line type, identifier, name, value and parent. An empty parent marks top-level hardware. The
  // package value goes through std::to_string, so 64.4 is written as 64.400000.
  return "namespace " + name_space +
         "\n"
         "hardware Cpu|/amdcpu/0|AMD Ryzen 7 5800X|\n"
         "sensor Temperature|/amdcpu/0/temperature/0|Core Average|0|/amdcpu/0\n"
         "sensor Temperature|/amdcpu/0/temperature/1|CPU Package|" +
         std::to_string(cpu_package) +
         "|/amdcpu/0\n"
         "sensor Temperature|/amdcpu/0/temperature/2|Core (Tctl/Tdie)|71.5|/amdcpu/0\n"
         "sensor Load|/amdcpu/0/load/0|CPU Total|12|/amdcpu/0\n"
         "hardware GpuNvidia|/gpu-nvidia/0|NVIDIA GeForce RTX 3070|\n"
         "sensor Temperature|/gpu-nvidia/0/temperature/0|GPU Core|55.2|/gpu-nvidia/0\n"
         "sensor Load|/gpu-nvidia/0/load/0|GPU Core|37|/gpu-nvidia/0\n"
         "hardware Motherboard|/motherboard|ASUS ROG STRIX B550-F|\n"
         "hardware SuperIO|/lpc/nct6798d|Nuvoton NCT6798D|/motherboard\n"
         "sensor Temperature|/lpc/nct6798d/temperature/0|CPU|40|/lpc/nct6798d\n"
         "sensor Temperature|/lpc/nct6798d/temperature/1|System|33.5|/lpc/nct6798d\n"
         "hardware Storage|/nvme/0|Samsung SSD 980 PRO 1TB|\n"
         "sensor Temperature|/nvme/0/temperature/0|Temperature|41|/nvme/0\n"
         "sensor Temperature|/nvme/0/temperature/1|Warning Temperature|82|/nvme/0\n"
         "hardware Memory|/ram|Generic Memory|\n"
         "sensor Load|/ram/load/0|Memory|48|/ram\n";
}

class WmiSensorsTest : public ::testing::Test {
 protected:
  // The members exist by now, so the locator is registered and the directory made. Zones are
  // cleared so that none stands in for a script that a test takes away.
  void SetUp() override {
    unsetenv("PELORIN_FAKE_PDH_ZONES");
    script(machine_script("root\\LibreHardwareMonitor"));
    setenv("PELORIN_FAKE_WMI_SCRIPT", _path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PELORIN_FAKE_WMI_SCRIPT");
    unsetenv("PELORIN_FAKE_PDH_ZONES");
  }
  // The temporary stream replaces the old text and closes at the end of the statement, so the next
  // query finds the whole script.
  void script(const std::string& text) { std::ofstream(_path, std::ios::binary) << text; }

  // Order matters: _path is made from _dir, and destruction goes backwards, so the registry is
  // restored last.
  LocatorRegistration _registration;
  test::TempDir _dir;
  std::filesystem::path _path = _dir.path() / "wmi.txt";
};

TEST_F(WmiSensorsTest, HardwareIsNestedByParentAndSensorsAreReadAtUpdate) {
  auto computer = platform::make_sensor_computer();
  ASSERT_NO_THROW(computer->open());
  const auto items = computer->hardware();
  std::vector<std::string> top;
  for (const auto& item : items) {
    top.push_back(item->type_name() + ":" + item->name());
  }
  EXPECT_EQ(top,
            (std::vector<std::string>{"Cpu:AMD Ryzen 7 5800X", "GpuNvidia:NVIDIA GeForce RTX 3070",
                                      "Motherboard:ASUS ROG STRIX B550-F",
                                      "Storage:Samsung SSD 980 PRO 1TB", "Memory:Generic Memory"}));
  // Hardware keeps the script's order, which makes index 2 the motherboard; the SuperIO chip names
  // it as parent and so appears here instead of at the top.
  const auto subs = items[2]->sub_hardware();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->type_name(), "SuperIO");
  EXPECT_TRUE(subs[0]->sensors().empty());  // nothing read before the first update
  subs[0]->update();
  const auto sensors = subs[0]->sensors();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors[1]->type_name(), "Temperature");
  EXPECT_EQ(sensors[1]->name(), "System");
  EXPECT_DOUBLE_EQ(sensors[1]->value().value_or(-1), 33.5);
  items[0]->update();
  const auto cpu = items[0]->sensors();
  ASSERT_EQ(cpu.size(), 4u);
  EXPECT_FALSE(cpu[0]->value().has_value()) << "a published 0 is no reading";
  computer->close();
}

TEST_F(WmiSensorsTest, MonitorReadsTheScriptedMachineAndFollowsItsChanges) {
  Lines lines;
  // On only while the monitor is built; both lines checked below are printed during that time, so
  // the sink has to be installed first.
  VERBOSE.store(true);
  HardwareMonitor monitor(platform::make_sensor_computer());
  VERBOSE.store(false);
  ASSERT_TRUE(monitor.initialized());
  EXPECT_TRUE(lines.has("LibreHardwareMonitor initialized successfully."));
  // Three CPU temperatures without the CPU load, one GPU temperature, both SuperIO temperatures,
  // one drive temperature without the warning threshold, and the GPU load.
  EXPECT_TRUE(lines.has("LHM sensors cached: cpu=3 gpu=1 mobo=2 disk=1 gpuload=1"));
  auto fast = monitor.poll_fast();
  // Core Average reads 0, so CPU Package is the preferred sensor with a value.
  EXPECT_EQ(fast.cpu_temp, 64);
  EXPECT_EQ(fast.gpu_temp, 55);
  EXPECT_EQ(fast.gpu_load, 37);
  const auto slow = monitor.poll_slow();
  EXPECT_EQ(slow.mobo_temp, 34);  // "System" of the SuperIO chip, 33.5 rounded to even
  EXPECT_EQ(slow.disk_temp, 41);  // the warning threshold is never cached
  script(machine_script("root\\LibreHardwareMonitor", 74.0));
  fast = monitor.poll_fast();
  EXPECT_EQ(fast.cpu_temp, 67);  // smoothed: 0.3 * 74 + 0.7 * 64
  monitor.close();
}

TEST_F(WmiSensorsTest, TheOlderProgramsNamespaceServesAsWell) {
  script(machine_script("root\\OpenHardwareMonitor"));
  HardwareMonitor monitor(platform::make_sensor_computer());
  ASSERT_TRUE(monitor.initialized());
  EXPECT_EQ(monitor.poll_fast().gpu_temp, 55);
}

TEST_F(WmiSensorsTest, WithoutTheProgramTheMessagesSayWhatToRun) {
  unsetenv("PELORIN_FAKE_WMI_SCRIPT");  // every namespace goes to the system's WMI
  auto computer = platform::make_sensor_computer();
  try {
    computer->open();
    FAIL() << "opened without the program's namespace";
  } catch (const platform::SensorError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("root\\LibreHardwareMonitor"), std::string::npos) << text;
    EXPECT_NE(text.find("0x8004100E"), std::string::npos) << text;
  }
  computer->close();

  Lines lines;
  HardwareMonitor monitor(platform::make_sensor_computer());
  EXPECT_FALSE(monitor.initialized());
  HardwareMonitor::warn_if_sensors_unavailable(monitor, false);
  const auto all = lines.get();
  ASSERT_GE(all.size(), 4u);
  // rfind with position 0 looks at the start alone, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(
      all[0].rfind("LibreHardwareMonitor not available (WMI namespace root\\LibreHardwareMonitor "
                   "not found",
                   0),
      0u)
      << all[0];
  EXPECT_NE(all[0].find("). Falling back to standard sensors."), std::string::npos) << all[0];
  EXPECT_TRUE(lines.has("LibreHardwareMonitor unavailable -- temperatures will show as N/A."));
  EXPECT_TRUE(
      lines.has("  CPU, GPU and drive temperatures come from the LibreHardwareMonitor program:"));
  EXPECT_TRUE(lines.any_contains("as administrator"));
}

TEST_F(WmiSensorsTest, ASlowProviderCostsOneTimeOutNotTheCaller) {
  script("delay_ms 8000\n" + machine_script("root\\LibreHardwareMonitor"));
  // Made directly to set its time-out of 500 ms. The 6 s limit below lies between that and the
  // provider's 8 s, which leaves room for a slow machine yet still tells the two apart.
  auto computer = platform::windows::make_wmi_sensor_computer(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  try {
    computer->open();
    FAIL() << "a query that never answers in time was taken";
  } catch (const platform::SensorError& error) {
    EXPECT_NE(std::string(error.what()).find("no answer from WMI"), std::string::npos)
        << error.what();
  }
  // The provider answers after 8 s; the caller was let go long before that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  computer->close();
}

TEST_F(WmiSensorsTest, ThermalZonesStandInForTheProgram) {
  unsetenv("PELORIN_FAKE_WMI_SCRIPT");
  // Name=kelvin pairs separated by semicolons: 301.15 - 273.15 gives the 28 expected below.
  setenv("PELORIN_FAKE_PDH_ZONES", "\\_TZ.TZ00=301.15;\\_TZ.TZ01=0", 1);
  Lines lines;
  HardwareMonitor monitor(platform::make_sensor_computer());
  ASSERT_TRUE(monitor.initialized());
  EXPECT_TRUE(lines.any_contains("Falling back to standard sensors."));
  EXPECT_EQ(monitor.poll_slow().mobo_temp, 28);  // 301.15 K; the zone at 0 K has no reading
  EXPECT_FALSE(monitor.poll_fast().cpu_temp.has_value());
  setenv("PELORIN_FAKE_PDH_ZONES", "\\_TZ.TZ00=0;\\_TZ.TZ01=318.15", 1);
  // 318.15 - 273.15 = 45. The value is taken as it is; smoothing as for the CPU would give 0.3 *
  // 45 + 0.7 * 28 = 33.1.
  EXPECT_EQ(monitor.poll_slow().mobo_temp, 45);  // read again at every poll
  HardwareMonitor::warn_if_sensors_unavailable(monitor, false);
  EXPECT_TRUE(lines.has("No readable sensor for: CPU, GPU, disk."));
  EXPECT_TRUE(lines.any_contains("LibreHardwareMonitor.exe as administrator"));
}

TEST_F(WmiSensorsTest, WithNeitherSourceTheMonitorHasNoValues) {
  unsetenv("PELORIN_FAKE_WMI_SCRIPT");
  auto zones = platform::windows::make_thermal_zone_computer();
  EXPECT_THROW(zones->open(), platform::SensorError);  // no counter, as under Wine
  HardwareMonitor monitor(platform::make_sensor_computer());
  EXPECT_FALSE(monitor.initialized());
  EXPECT_FALSE(monitor.poll_slow().mobo_temp.has_value());
}

TEST_F(WmiSensorsTest, OtherNamespacesReachTheSystemsWmi) {
  platform::windows::WmiClient client(std::chrono::milliseconds(5000));
  // The script is still set here, but it describes another namespace, so this query passes it by.
  client.connect(L"root\\cimv2");
  const auto rows = client.query(L"SELECT Caption FROM Win32_OperatingSystem", {"Caption"});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].at("Caption").text.has_value());
  EXPECT_NE(rows[0].at("Caption").text->find("Windows"), std::string::npos);
  client.close();
  // close() is final: a client does not connect a second time.
  EXPECT_THROW(client.connect(L"root\\cimv2"), platform::SensorError);
}

TEST(WqlLiteral, QuotesAndBackslashesAreEscaped) {
  EXPECT_EQ(platform::windows::wql_literal(L"/amdcpu/0"), L"'/amdcpu/0'");
  // a'b\c becomes 'a\'b\\c': the quote and the backslash each get a backslash in front, while the
  // forward slashes above stay as they are.
  EXPECT_EQ(platform::windows::wql_literal(L"a'b\\c"), L"'a\\'b\\\\c'");
}

}  // namespace
}  // namespace pelorin
