#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::platform {

// Largest response body a request accepts; a longer one fails instead of filling memory.
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = std::size_t{16} * 1024 * 1024;

// A request that did not produce a usable answer: no connection, TLS refused, time-out,
// truncated or oversized body, or a status outside 2xx. what() is a readable one-line text.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with a status outside 2xx.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(long status, const std::string& message) : HttpError(message), _status(status) {}
  long status() const { return _status; }

 private:
  long _status;
};

struct HttpRequest {
  std::string url;  // http:// or https:// only
  // Sent as given, for example {"User-Agent", "ESP32-Pelorin"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit on the whole request, connecting included.
  double timeout_seconds = 10.0;
  // PEM file of the certificate authorities to trust instead of the system store (tests use it
  // to trust their own certificate). Certificates and host names are always verified.
  std::string ca_file;
  std::size_t max_body_bytes = HTTP_MAX_BODY_BYTES;
  // When set, the body goes here piece by piece as it arrives instead of into the response,
  // so that a large body need not be held whole; the limit above still holds. What it throws
  // ends the request and reaches the caller.
  std::function<void(std::string_view piece)> on_body;
};

struct HttpResponse {
  long status = 0;   // always 2xx: other statuses throw HttpStatusError
  std::string body;  // empty when the request handed it to on_body
};

// Blocking HTTP(S) GET. One client may serve several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The whole body of a 2xx answer; every other outcome throws HttpError.
  virtual HttpResponse get(const HttpRequest& request) = 0;
};

std::shared_ptr<HttpClient> make_http_client();

}  // namespace pelorin::platform
