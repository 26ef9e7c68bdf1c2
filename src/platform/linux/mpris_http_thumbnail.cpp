// Web album art (http:// and https:// artUrls) fetched through the HTTP client.
#include <atomic>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "platform/media_session.h"

namespace pelorin::platform::mpris {
namespace {

// Below the sampler's limit on one album-art fetch, so a slow server ends the read itself.
constexpr double ART_TIMEOUT_SECONDS = 5.0;

class HttpThumbnail : public Thumbnail {
 public:
  explicit HttpThumbnail(std::string url) : _url(std::move(url)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) override {
    if (cancelled.load()) {
      throw MediaSessionError("album art fetch from " + _url + " was cancelled");
    }
    HttpRequest request;
    request.url = _url;
    request.headers = {{"User-Agent", "Pelorin"}};
    request.timeout_seconds = ART_TIMEOUT_SECONDS;
    request.max_body_bytes = THUMBNAIL_MAX_BYTES;
    const HttpResponse response = make_http_client()->get(request);
    return {response.body.begin(), response.body.end()};
  }
  std::string describe() const override { return _url; }

 private:
  std::string _url;
};

}  // namespace

std::shared_ptr<Thumbnail> make_http_thumbnail(const std::string& url) {
  return std::make_shared<HttpThumbnail>(url);
}

}  // namespace pelorin::platform::mpris
