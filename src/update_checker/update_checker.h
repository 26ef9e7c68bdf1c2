#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace pelorin {

inline constexpr double REQUEST_TIMEOUT_SECONDS = 5.0;
inline constexpr const char* UPDATE_USER_AGENT = "Q9-Pelorin-UpdateChecker/1.0";

// The manifest's address: WEBSITE_URL followed by /updates/latest.json.
std::string update_url();

// Outcome of an update check. "client" means the board's firmware.
struct UpdateInfo {
  bool host_update_available = false;
  bool client_update_available = false;
  std::string latest_host;
  std::string latest_client;
  std::string current_host;
  std::string current_client;
  std::string download_url;
  std::string platform_download_url;
  std::string host_download_url;
  std::string firmware_download_url;

  bool firmware_update_available() const { return client_update_available; }
  const std::string& latest_firmware() const { return latest_client; }
  const std::string& current_firmware() const { return current_client; }

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Fetches the manifest and compares its versions with the running host and the board's
// firmware (absent or empty while the board has not reported one). Never throws: any
// network, format or content problem gives absent. Blocks up to 5 s.
std::optional<UpdateInfo> check_for_updates(const std::string& host_version,
                                            const std::optional<std::string>& client_version = {});
// The same over a given client (tests, other platforms).
std::optional<UpdateInfo> check_for_updates(platform::HttpClient& http,
                                            const std::string& host_version,
                                            const std::optional<std::string>& client_version);

// Reads a manifest body; absent for a body that is not a JSON object or has a member of a
// kind that cannot be read.
std::optional<UpdateInfo> read_manifest(std::string_view body, const std::string& host_version,
                                        const std::optional<std::string>& client_version);

// "1.2.3" -> (1, 2, 3); anything that is not dotted decimal integers gives (0).
std::vector<long long> _version_tuple(std::string_view version_str);
bool _is_newer(std::string_view latest, std::string_view current);
// "linux" here; "windows" and "macos" on those systems.
std::string _platform_key();

}  // namespace pelorin
