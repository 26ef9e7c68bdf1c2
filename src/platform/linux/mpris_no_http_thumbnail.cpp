// Built when no HTTP client is available: web album art is reported as unavailable.
#include <atomic>
#include <memory>
#include <string>

#include "platform/media_session.h"

namespace pelorin::platform::mpris {
namespace {

class NoHttpThumbnail : public Thumbnail {
 public:
  explicit NoHttpThumbnail(std::string url) : _url(std::move(url)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& /*cancelled*/) override {
    throw MediaSessionError("album art over HTTP is unavailable in this build: " + _url);
  }
  std::string describe() const override { return _url; }

 private:
  std::string _url;
};

}  // namespace

std::shared_ptr<Thumbnail> make_http_thumbnail(const std::string& url) {
  return std::make_shared<NoHttpThumbnail>(url);
}

}  // namespace pelorin::platform::mpris
