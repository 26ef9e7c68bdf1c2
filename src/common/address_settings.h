#pragma once

#include <string>

namespace pelorin {

// Addresses the program reaches. Each has a built-in default and can be overridden by the
// environment variable PELORIN_<NAME> (PELORIN_FORECAST_BASE_URL, ...), which is how tests
// point them at a local server.
std::string website_url();
std::string contact_email();
std::string forecast_base_url();
std::string geocoding_base_url();
std::string geolocation_base_url();

// The value of PELORIN_<name>, or the fallback when it is unset or empty.
std::string address_setting(const char* name, const char* fallback);

}  // namespace pelorin
