/*
 * Looks each address up in the environment on every call, through address_setting, and caches
 * nothing, so a changed variable counts from the next call on.
 */
#include "common/address_settings.h"

#include <cstdlib>

namespace pelorin {

std::string address_setting(const char* name, const char* fallback) {
  const std::string variable = std::string("PELORIN_") + name;
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') {
    // Returning copies the characters into a string of its own, so the caller does not depend on
    // the environment's storage.
    return value;
  }
  return fallback;
}

std::string website_url() {
  return address_setting("WEBSITE_URL", "https://pelorin.org");
}
std::string contact_email() {
  return address_setting("CONTACT_EMAIL", "hello@pelorin.org");
}
std::string forecast_base_url() {
  return address_setting("FORECAST_BASE_URL", "https://api.open-meteo.com");
}
std::string geocoding_base_url() {
  return address_setting("GEOCODING_BASE_URL", "https://geocoding-api.open-meteo.com");
}
std::string geolocation_base_url() {
  return address_setting("GEOLOCATION_BASE_URL", "https://get.geojs.io");
}

}  // namespace pelorin
