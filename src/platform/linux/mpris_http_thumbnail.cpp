// Web album art (http:// and https:// artUrls) fetched through the HTTP client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/image_decoder.h"
#include "platform/media_session.h"

namespace pelorin::platform::mpris {
namespace {

// Below the sampler's limit on one album-art fetch, so a slow server ends the read itself.
constexpr double ART_TIMEOUT_SECONDS = 5.0;

[[noreturn]] void fail(const std::string& what, int error) {
  throw MediaSessionError(what + ": " + std::strerror(error));
}

// A file without a name in the temporary folder, gone with its descriptor: the download lands
// there, so the cover's decode reads it piece by piece instead of holding it in memory.
int anonymous_file() {
  const std::string folder = std::filesystem::temp_directory_path().string();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    fail("cannot keep album art in " + folder, errno);
  }
  // A file system without O_TMPFILE: a private file, unlinked at once.
  std::string path = folder + "/pelorin-art-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    fail("cannot keep album art in " + folder, errno);
  }
  ::unlink(path.c_str());
  return fd;
}

void write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t put = ::write(fd, piece.data(), piece.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot keep album art", errno);
    }
    piece.remove_prefix(static_cast<std::size_t>(put));
  }
}

// The downloaded bytes, read back from the anonymous file; a cancel ends the read.
class DownloadedSource : public ImageSource {
 public:
  DownloadedSource(int fd, const std::atomic<bool>& cancelled) : _fd(fd), _cancelled(cancelled) {}
  ~DownloadedSource() override { ::close(_fd); }
  DownloadedSource(const DownloadedSource&) = delete;
  DownloadedSource& operator=(const DownloadedSource&) = delete;
  int descriptor() const { return _fd; }

  std::size_t read(std::span<std::uint8_t> out) override {
    for (;;) {
      if (_cancelled.load()) {
        throw MediaSessionError("album art read was cancelled");
      }
      const ssize_t got = ::read(_fd, out.data(), out.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        fail("cannot read album art back", errno);
      }
      return static_cast<std::size_t>(got);
    }
  }
  void rewind() override {
    if (::lseek(_fd, 0, SEEK_SET) != 0) {
      fail("cannot read album art back", errno);
    }
  }

 private:
  int _fd;
  const std::atomic<bool>& _cancelled;
};

class HttpThumbnail : public Thumbnail {
 public:
  explicit HttpThumbnail(std::string url) : _url(std::move(url)) {}

  std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) override {
    std::vector<std::uint8_t> bytes;
    _fetch(cancelled, [&bytes](std::string_view piece) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    });
    return bytes;
  }

  std::unique_ptr<ImageSource> open_source(const std::atomic<bool>& cancelled) override {
    auto source = std::make_unique<DownloadedSource>(anonymous_file(), cancelled);
    const int fd = source->descriptor();
    _fetch(cancelled, [fd](std::string_view piece) { write_all(fd, piece); });
    source->rewind();
    return source;
  }

  std::string describe() const override { return _url; }

 private:
  void _fetch(const std::atomic<bool>& cancelled,
              const std::function<void(std::string_view)>& keep) const {
    const auto check = [this, &cancelled] {
      if (cancelled.load()) {
        throw MediaSessionError("album art fetch from " + _url + " was cancelled");
      }
    };
    check();
    HttpRequest request;
    request.url = _url;
    request.headers = {{"User-Agent", "Pelorin"}};
    request.timeout_seconds = ART_TIMEOUT_SECONDS;
    request.max_body_bytes = THUMBNAIL_MAX_BYTES;
    request.on_body = [&](std::string_view piece) {
      check();
      keep(piece);
    };
    make_http_client()->get(request);
  }

  std::string _url;
};

}  // namespace

std::shared_ptr<Thumbnail> make_http_thumbnail(const std::string& url) {
  return std::make_shared<HttpThumbnail>(url);
}

}  // namespace pelorin::platform::mpris
