#pragma once

#include <string>
#include <string_view>

namespace pelorin::platform::linux_info {

// A short GPU label from the PCI database names: the short vendor name and the marketing
// name in brackets when the device name has one ("NVIDIA GeForce RTX 3080").
std::string gpu_label(std::string_view vendor, std::string_view device);

}  // namespace pelorin::platform::linux_info
