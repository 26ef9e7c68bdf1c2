#pragma once

#include <string_view>

namespace pelorin::platform {

// What the compiled backend is built on, in the words its users know: for the messages that
// name a missing facility, and the key of this system in the update manifest.
struct BackendNames {
  std::string_view system_key;  // "linux", "windows"
  std::string_view port_listing;
  std::string_view counters;
  std::string_view gpu_enumeration;
  std::string_view sensors;
  std::string_view media;
  std::string_view audio;
};

const BackendNames& backend_names();

}  // namespace pelorin::platform
