/*
 * Turns a JSON manifest fetched over HTTP into an UpdateInfo: the latest versions, download
 * addresses and whether host or firmware is behind. Control runs from the client-creating
 * check_for_updates to the one taking a client, then read_manifest, then read_info, which does the
 * field-by-field work. Missing members fall back to defaults, while a container of the wrong kind
 * raises ManifestError. Each stage catches exceptions, traces them and returns absent, so a caller
 * gets a whole result or none. No state is kept between calls.
 */
#include "update_checker/update_checker.h"

#include "common/address_settings.h"
#include "common/exception_kind.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/trace.h"
#include "platform/backend_names.h"

namespace pelorin {
namespace {

using nlohmann::json;

// Looked up under both "latest" and "downloads".
constexpr const char* PRODUCT_KEY = "pelorin";
constexpr const char* DOWNLOADS_PATH = "/downstall";
// Keeps its trailing slash because the platform key is appended directly, giving for example
// "/downstall/latest/pelorin/linux".
constexpr const char* HOST_DOWNLOAD_PATH = "/downstall/latest/pelorin/";
constexpr const char* FIRMWARE_DOWNLOAD_PATH = "/pl/downstall#firmware-hub";

// A manifest member of a kind that cannot be read as intended.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version value as text: strings unchanged, numbers in their shortest form.
std::string version_text(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      // An unquoted 1.10 is the same double as 1.1, so it loses its trailing zero and compares
      // below 1.9; a quoted "1.10" compares above it.
      return format_shortest(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::null:
      // Empty text means no known version, which keeps read_info from flagging an update.
      return "";
    default:
      // The replace handler substitutes invalid UTF-8 where the default one would throw.
      return value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// The member as text; absent when it is missing or not text.
std::optional<std::string> text_member(const json& object, const char* key) {
  // Lets callers pass a product entry that is a bare version rather than an object.
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Treats an empty string like a missing one, unlike value_or, which would keep it.
std::string non_empty_or(const std::optional<std::string>& text, const std::string& fallback) {
  return text && !text->empty() ? *text : fallback;
}

// The member, which must be an object when present; an empty object when missing.
json object_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return json::object();
  }
  // An explicit null is present but not an object, so it also throws; only a missing member is
  // tolerated.
  if (!found->is_object()) {
    throw ManifestError(std::string("'") + key + "' is not an object");
  }
  return *found;
}

// Builds the result in order: versions, general addresses, product addresses, then comparisons.
// Throws ManifestError if the manifest, "latest" or "downloads" is not an object.
UpdateInfo read_info(const json& manifest, const std::string& host_version,
                     const std::optional<std::string>& client_version) {
  if (!manifest.is_object()) {
    throw ManifestError("the manifest is not an object");
  }
  const std::string website = website_url();
  const std::string platform = _platform_key();

  const json latest = object_member(manifest, "latest");
  const auto entry_found = latest.find(PRODUCT_KEY);
  const json entry = entry_found == latest.end() ? json::object() : *entry_found;

  UpdateInfo info;
  if (entry.is_object()) {
    const auto host = entry.find("host");
    const auto client = entry.find("client");
    info.latest_host = host == entry.end() ? "" : version_text(*host);
    info.latest_client = client == entry.end() ? "" : version_text(*client);
  } else {
    // A bare value, such as "pelorin": "1.2.0", gives the host version only; the firmware version
    // stays empty and is never flagged.
    info.latest_host = version_text(entry);
  }

  info.download_url = text_member(manifest, "downloadUrl").value_or(website + DOWNLOADS_PATH);
  const json downloads = object_member(manifest, "downloads");
  // Falls back to the general address when "downloads" has no text for this platform.
  info.platform_download_url = text_member(downloads, platform.c_str()).value_or(info.download_url);

  std::optional<std::string> host_address;
  std::optional<std::string> firmware_address;
  const auto product = downloads.find(PRODUCT_KEY);
  if (product != downloads.end() && product->is_object()) {
    host_address = text_member(*product, platform.c_str());
    firmware_address = text_member(*product, "firmware");
    if (!firmware_address || firmware_address->empty()) {
      // "client" is the second choice for the firmware address, used when "firmware" is missing,
      // empty or not text.
      firmware_address = text_member(*product, "client");
    }
  } else if (product != downloads.end() && product->is_string()) {
    // A plain string here is the host address for every platform and says nothing about firmware.
    host_address = product->get<std::string>();
  }

  const std::string host_default = website + HOST_DOWNLOAD_PATH + platform;
  const std::string firmware_default = website + FIRMWARE_DOWNLOAD_PATH;
  // The first non-empty address wins: "downloads", then the product entry, then the website
  // default.
  info.host_download_url = non_empty_or(
      host_address, non_empty_or(text_member(entry, "host_download_url"), host_default));
  const std::string entry_firmware =
      non_empty_or(text_member(entry, "firmware_download_url"),
                   non_empty_or(text_member(entry, "client_download_url"), firmware_default));
  info.firmware_download_url = non_empty_or(firmware_address, entry_firmware);

  info.current_host = host_version;
  info.current_client = client_version.value_or("");
  // Both versions must be known, so an empty running version never flags a host update.
  if (!info.latest_host.empty() && !host_version.empty()) {
    info.host_update_available = _is_newer(info.latest_host, host_version);
  }
  if (!info.latest_client.empty()) {
    // Firmware that has not been reported counts as outdated: latest "1.2.0" with no current
    // version gives true.
    info.client_update_available =
        info.current_client.empty() || _is_newer(info.latest_client, info.current_client);
  }
  return info;
}

}  // namespace

std::string update_url() {
  return website_url() + "/updates/latest.json";
}

std::vector<long long> _version_tuple(std::string_view version_str) {
  const std::string_view text = trim_ascii(version_str);
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // For the last part dot is npos, and substr clamps the oversized length to the end of the
    // text.
    const std::optional<long long> part = parse_int<long long>(text.substr(start, dot - start));
    if (!part) {
      // One bad part discards those already read, so "1.2.x" gives (0), not (1, 2).
      return {0};
    }
    parts.push_back(*part);
    if (dot == std::string_view::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

bool _is_newer(std::string_view latest, std::string_view current) {
  // Vectors compare element by element as numbers, so (1, 10, 0) is above (1, 9, 9). When one is a
  // prefix of the other the longer is greater, so "1.2.0" counts as newer than "1.2".
  return _version_tuple(latest) > _version_tuple(current);
}

std::string _platform_key() {
  return std::string(platform::backend_names().system_key);
}

std::optional<UpdateInfo> read_manifest(std::string_view body, const std::string& host_version,
                                        const std::optional<std::string>& client_version) {
  try {
    // Parsing and reading share one try block, so malformed JSON and a ManifestError end the same
    // way.
    return read_info(parse_json_text(body), host_version, client_version);
  } catch (const std::exception& exc) {
    trace("Update manifest unreadable: " + exception_text(exc));
    return std::nullopt;
  }
}

std::optional<UpdateInfo> check_for_updates(platform::HttpClient& http,
                                            const std::string& host_version,
                                            const std::optional<std::string>& client_version) {
  try {
    platform::HttpRequest request;
    request.url = update_url();
    request.headers = {{"User-Agent", UPDATE_USER_AGENT}};
    request.timeout_seconds = REQUEST_TIMEOUT_SECONDS;
    return read_manifest(http.get(request).body, host_version, client_version);
  } catch (const std::exception& exc) {
    trace("Update check failed: " + exception_text(exc));
    return std::nullopt;
  }
}

std::optional<UpdateInfo> check_for_updates(const std::string& host_version,
                                            const std::optional<std::string>& client_version) {
  try {
    // Created inside the try block so that a failure to make the client also gives absent.
    const auto http = platform::make_http_client();
    return check_for_updates(*http, host_version, client_version);
  } catch (const std::exception& exc) {
    trace("Update check failed: " + exception_text(exc));
    return std::nullopt;
  }
}

}  // namespace pelorin
