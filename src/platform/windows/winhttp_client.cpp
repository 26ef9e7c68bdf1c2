// HTTP(S) client over WinHTTP. Certificates and host names are checked by WinHTTP against the
// system store; no check is ever switched off.
#include <windows.h>
// windows.h first: winhttp.h relies on its types.
#include <winhttp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "platform/http_client.h"
#include "platform/http_messages.h"
#include "platform/wide_text.h"

namespace pelorin::platform {
namespace {

// Closes sessions, connections and requests alike. HINTERNET is a void pointer, hence the
// unique_ptr to void.
struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetPtr = std::unique_ptr<void, InternetCloser>;

// Rounds up so a tiny wait never becomes 0, which WinHTTP takes as no time limit: 0.0004 s gives 1
// ms, 2.5 s gives 2500. The cap of one day, 86,400,000 ms, keeps the result within an int. The
// negated comparison also sends NaN to 1.
int to_milliseconds(double seconds) {
  if (!(seconds > 0.0)) {
    return 1;
  }
  return static_cast<int>(std::ceil(std::min(seconds, 86400.0) * 1000.0));
}

[[noreturn]] void fail(const HttpRequest& request, const std::string& what) {
  // Read before any text is put together, since other calls may replace the thread's last error.
  // For the same reason, call this straight after the WinHTTP call that failed.
  const DWORD error = GetLastError();
  std::string text = what + " (" + describe_url(request.url) + "): ";
  if (error == ERROR_WINHTTP_TIMEOUT) {
    text += "timed out";
  } else if (error == ERROR_WINHTTP_SECURE_FAILURE) {
    text += "the server's certificate was refused";
  } else if (error == ERROR_WINHTTP_CANNOT_CONNECT) {
    text += "could not connect";
  } else {
    text += "WinHTTP error " + std::to_string(error);
  }
  throw HttpError(text);
}

struct UrlParts {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

UrlParts split_url(const HttpRequest& request) {
  const std::wstring url = windows::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into the URL instead of a copy. The
  // parts are not null-terminated and live only as long as url, so they are copied out by length
  // below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    throw HttpError("Not an http:// or https:// address: " + describe_url(request.url));
  }
  UrlParts out;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part holds the query, so an address ending in /a?b=1 yields the path "/a?b=1".
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // An address with only a host has no path, but a request line needs one.
  if (out.path.empty()) {
    out.path = L"/";
  }
  out.port = parts.nPort;
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return out;
}

// Each get opens its own session, connection and request, and the object holds no state between
// calls.
class WinHttpClient : public HttpClient {
 public:
  HttpResponse get(const HttpRequest& request) override {
    if (!request.ca_file.empty()) {
      // WinHTTP trusts the system store only; a private authority has to be installed there.
      throw HttpError("A private certificate authority file is not supported by WinHTTP (" +
                      describe_url(request.url) + ")");
    }
    const UrlParts url = split_url(request);
    InternetPtr session(WinHttpOpen(L"Pelorin", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
      fail(request, "Cannot start an HTTP request");
    }
    const int ms = to_milliseconds(request.timeout_seconds);
    // The limit applies separately to resolving, connecting, sending and receiving, so a whole
    // request may take longer than ms.
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    InternetPtr connection(WinHttpConnect(session.get(), url.host.c_str(), url.port, 0));
    if (!connection) {
      fail(request, "Cannot connect");
    }
    // Declared after session and connection so that it is closed first; the handles go in reverse
    // order, on exceptions too.
    InternetPtr handle(WinHttpOpenRequest(connection.get(), L"GET", url.path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) {
      fail(request, "Cannot set up the request");
    }
    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += windows::widen(name) + L": " + windows::widen(value) + L"\r\n";
    }
    // The session was opened without the asynchronous flag, so both calls block until done. The
    // second runs only if the first succeeded, and either failure leaves its error for fail.
    if (!WinHttpSendRequest(handle.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(handle.get(), nullptr)) {
      fail(request, "Request failed");
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinHTTP write the status as a DWORD instead of text.
    if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      fail(request, "No status in the answer");
    }
    // Other statuses throw before the body is read, so on_body never sees the text of an error
    // page.
    if (status < 200 || status > 299) {
      throw http_status_error(static_cast<long>(status), request.url);
    }
    return HttpResponse{static_cast<long>(status), read_body(request, handle.get())};
  }

 private:
  static std::string read_body(const HttpRequest& request, HINTERNET handle) {
    std::string body;
    std::size_t received = 0;
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(handle, buffer, sizeof buffer, &got)) {
        fail(request, "The answer broke off");
      }
      // A successful read of zero bytes marks the end of the answer.
      if (got == 0) {
        return body;
      }
      // Checked before the chunk is handed on. With a limit of 20000, reads of 16384 and then 5000
      // bytes throw on the second, but on_body has already had the first.
      if (received + got > request.max_body_bytes) {
        throw HttpError("The answer is larger than the size limit (" + describe_url(request.url) +
                        ")");
      }
      received += got;
      // With a callback the chunks go there and the returned body stays empty. The view points
      // into buffer, which the next read overwrites, so the callback must copy what it keeps.
      if (request.on_body) {
        request.on_body(std::string_view(buffer, got));
      } else {
        body.append(buffer, got);
      }
    }
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client() {
  return std::make_shared<WinHttpClient>();
}

}  // namespace pelorin::platform
