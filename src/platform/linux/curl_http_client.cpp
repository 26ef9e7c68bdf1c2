/*
 * Fetches one URL per call over HTTP or HTTPS with libcurl and returns the answer, or throws.
 * get() sets the options on a fresh curl handle, and curl_easy_perform then blocks while curl
 * passes each piece of the answer to on_body. That callback counts the bytes against the request's
 * limit and either hands them to the caller's function or gathers them in a string. The two sides
 * share a Transfer on get()'s stack, which also carries out the reasons for an abort, since a curl
 * callback can only report failure by its return value.
 */
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/http_messages.h"

namespace pelorin::platform {
namespace {

constexpr long MAX_REDIRECTS = 5;
constexpr long CONNECT_TIMEOUT_CAP_MS = 10000;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of a single get(), reached from on_body through CURLOPT_WRITEDATA, so it must outlive
// curl_easy_perform. With a sink set, body stays empty, while received counts in both cases.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  const std::function<void(std::string_view)>* sink = nullptr;  // instead of body
  std::exception_ptr sink_error;
  std::size_t received = 0;
  std::size_t limit = 0;
  bool too_large = false;
  bool sized = false;
};

// Room for the whole body before its first bytes: the announced length, or the limit when none
// is announced. A body grown by doubling would be copied on the way and could hold twice the
// limit; reserved pages that are never written take no memory.
void reserve_body(Transfer& transfer, std::size_t more) {
  std::string& body = transfer.body;
  if (!transfer.sized) {
    transfer.sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    body.reserve(length >= 0 ? std::min(static_cast<std::size_t>(length), transfer.limit)
                             : transfer.limit);
  }
  // The size needed never exceeds the limit, because on_body has already refused such a piece.
  // With a limit of 1000 and a full capacity of 300, 50 more bytes reserve max(600, 350) = 600.
  if (body.size() + more > body.capacity()) {
    // A compressed answer decodes to more than its announced length.
    body.reserve(std::min(transfer.limit, std::max(body.capacity() * 2, body.size() + more)));
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The limit itself is allowed: at a limit of 100 with 90 received, 10 more bytes pass and 11
  // abort.
  if (transfer->received + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // makes curl abort with CURLE_WRITE_ERROR
  }
  transfer->received += bytes;
  if (transfer->sink != nullptr) {
    try {
      (*transfer->sink)(std::string_view(data, bytes));
    } catch (...) {
      // An exception must not unwind through curl's C frames, so it is kept here and get()
      // rethrows it.
      transfer->sink_error = std::current_exception();
      return 0;
    }
    return bytes;
  }
  reserve_body(*transfer, bytes);
  transfer->body.append(data, bytes);
  return bytes;
}

long to_milliseconds(double seconds) {
  // Written as a negation so that NaN lands here too. The result is 1, not 0, because curl takes 0
  // as no time-out.
  if (!(seconds > 0.0)) {
    return 1;
  }
  // Rounding up keeps a tiny wait from becoming 0: 0.0004 s gives 0.4, then 1. The cap of one day
  // gives 86400000, which fits a 32-bit long.
  return static_cast<long>(std::ceil(std::min(seconds, 86400.0) * 1000.0));
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) {
    throw HttpError(std::string("Cannot set up the request (") + what +
                    "): " + curl_easy_strerror(code));
  }
}

class CurlHttpClient : public HttpClient {
 public:
  HttpResponse get(const HttpRequest& request) override {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
      throw HttpError("Cannot start an HTTP request");
    }
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.curl = curl;
    transfer.limit = request.max_body_bytes;
    if (request.on_body) {
      transfer.sink = &request.on_body;
    }
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
      if (extended == nullptr) {
        throw HttpError("Cannot set up the request headers");
      }
      // Appending to a non-empty list returns the same head, so a reset() without this release
      // would free the list just extended. On failure the old list is still owned and gets freed.
      static_cast<void>(headers.release());
      headers.reset(extended);
    }

    const long timeout_ms = to_milliseconds(request.timeout_seconds);
    check(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()), "address");
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    // A redirect is held to the same schemes, so an answer cannot lead to another protocol.
    check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "protocols");
    check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), "redirects");
    check(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS), "redirects");
    // curl keeps only the pointer to this list, so headers must live until the transfer ends.
    check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()), "headers");
    check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms), "time-out");
    // Connecting may take the whole time-out when that is short, else 10 s: 3000 stays 3000, 30000
    // becomes 10000.
    check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                           std::min(timeout_ms, CONNECT_TIMEOUT_CAP_MS)),
          "time-out");
    // Worker threads must not get signals from the resolver's time-out.
    check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "signals");
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L), "TLS");
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L), "TLS");
    if (!request.ca_file.empty()) {
      check(curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str()), "CA file");
      // Without this, certificates in curl's default directory would be accepted beside those in
      // the given file.
      check(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr), "CA file");
    }
    check(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""), "encoding");
    check(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(request.max_body_bytes)),
          "size limit");
    check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body), "body");
    check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer), "body");
    check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text), "errors");

    const CURLcode result = curl_easy_perform(curl);
    // Comes before the result check: a throwing sink also makes curl fail, and the caller should
    // get the sink's own exception.
    if (transfer.sink_error) {
      std::rethrow_exception(transfer.sink_error);
    }
    if (result != CURLE_OK) {
      throw HttpError(failure_text(request, result, error_text, transfer.too_large));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      throw http_status_error(status, request.url);
    }
    return HttpResponse{status, std::move(transfer.body)};
  }

 private:
  static std::string failure_text(const HttpRequest& request, CURLcode result,
                                  const char* error_text, bool too_large) {
    const std::string where = describe_url(request.url);
    // The flag is needed because an abort by on_body reaches get() as a plain write error.
    if (too_large || result == CURLE_FILESIZE_EXCEEDED) {
      return "The answer from " + where + " is larger than " +
             std::to_string(request.max_body_bytes) + " bytes";
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return "The request to " + where + " timed out";
    }
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return "Request to " + where + " failed: " + detail;
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client() {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    // Workers may still be downloading when the program exits; OpenSSL's exit handler would
    // free its state under them, so it is not registered.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Must follow the OpenSSL call, since curl's start-up may initialise OpenSSL itself and only
    // the first initialisation decides about the exit handler.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  return std::make_shared<CurlHttpClient>();
}

}  // namespace pelorin::platform
