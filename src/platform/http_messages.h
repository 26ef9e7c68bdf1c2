#pragma once

#include <string>

#include "platform/http_client.h"

// Message texts that every HTTP backend gives alike.
namespace pelorin::platform {

// The address for messages: the query and fragment are left out.
inline std::string describe_url(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

inline std::string http_status_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "HTTP Error 404: Not Found (http://host/path)" for a status outside 2xx.
inline HttpStatusError http_status_error(long status, const std::string& url) {
  std::string text = "HTTP Error " + std::to_string(status);
  const std::string reason = http_status_reason(status);
  if (!reason.empty()) {
    text += ": " + reason;
  }
  return HttpStatusError(status, text + " (" + describe_url(url) + ")");
}

}  // namespace pelorin::platform
