// Temperatures on Windows come from LibreHardwareMonitor, a .NET assembly that needs a .NET
// runtime host and a managed bridge; neither can be built with MinGW here. The sensor library
// reports itself missing, so the monitor prints its fallback messages and sends N/A.
#include "platform/hardware_sensors.h"

namespace pelorin::platform {
namespace {

class UnavailableLibreHardwareMonitor : public SensorComputer {
 public:
  std::string library_name() const override { return "LibreHardwareMonitor"; }
  void open() override {
    throw SensorError(
        "LibreHardwareMonitorLib.dll needs a .NET runtime host, which this build does not include");
  }
  void close() override {}
  std::vector<std::shared_ptr<HardwareItem>> hardware() const override { return {}; }
  std::vector<std::string> advice(const std::vector<std::string>& /*missing*/) const override {
    return {"  Temperatures need a build of Pelorin with the LibreHardwareMonitor bridge."};
  }
};

}  // namespace

std::unique_ptr<SensorComputer> make_sensor_computer() {
  return std::make_unique<UnavailableLibreHardwareMonitor>();
}

}  // namespace pelorin::platform
