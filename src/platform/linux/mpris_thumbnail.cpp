/*
 * Turns an album art URL into an object that yields the image bytes on demand. thumbnail_for_url
 * picks the kind by the URL's scheme and reads no image data itself, so a missing file, bad base64
 * or an unsupported scheme shows up as a MediaSessionError from a later read or open. File art
 * passes through a FileSource, which either fills one buffer or is handed out for reading in
 * pieces; data URLs are decoded in memory. Both are held to THUMBNAIL_MAX_BYTES.
 */
#include "platform/linux/mpris_thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace pelorin::platform::mpris {
namespace {

// Both letter cases count, so %2f and %2F both give 2 * 16 + 15 = 47, a slash.
std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

// %XX escapes decoded; a broken escape is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the percent sign. In "a%4" they don't, and in "%zz" they are
    // no hex digits; the percent sign is then copied alone and the scan goes on with the character
    // after it.
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto hi = hex_value(text[i + 1]);
      const auto lo = hex_value(text[i + 2]);
      if (hi && lo) {
        out.push_back(static_cast<char>(*hi * 16 + *lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The 6-bit value of one character. The standard and the URL-safe alphabets are both taken, even
// mixed in one text, as they differ just in the characters for 62 and 63.
std::optional<int> base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+' || c == '-') {
    return 62;
  }
  if (c == '/' || c == '_') {
    return 63;
  }
  return std::nullopt;
}

// Padding ends the decoding, white space is skipped and any other foreign character throws. Fewer
// than 8 bits left at the end are dropped, so missing padding does no harm.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      continue;
    }
    const auto v = base64_value(c);
    if (!v) {
      throw MediaSessionError("album art data URL holds invalid base64");
    }
    // Old bits fall off the top of the unsigned value; just the lowest count bits are still to be
    // written. For "TW", 19 and 22 make 1238 with count 12; count drops to 4 and 1238 >> 4 gives
    // 77, the letter M.
    bits = (bits << 6) | static_cast<std::uint32_t>(*v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Whole megabytes, rounded down; meant for error messages.
std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes / (std::size_t{1024} * 1024)) + " MB";
}

// Closes a descriptor when it leaves scope.
class FileDescriptor {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is allowed and is not
  // closed.
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// A regular file only: a device, FIFO or socket may never end. Opened without blocking (a FIFO
// without a writer would hold the open), read in chunks so that a cancel or a file that grows
// past the limit ends the read. A rewind reads the same open file again, refused once the file
// has changed since it was opened.
class FileSource : public ImageSource {
 public:
  FileSource(const std::string& path, const std::atomic<bool>& cancelled)
      : _path(path), _cancelled(cancelled), _fd([&] {
          // A failed stat is passed over here: the open below then reports its own error through
          // errno.
          struct stat named {};
          if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            _not_regular();  // not even opened: opening a device can have effects of its own
          }
          return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        }()) {
    if (_fd.get() < 0) {
      _fail("cannot open album art file ", errno);
    }
    // Asks the open descriptor, not the path, so the checks below hold for the very file that will
    // be read. If one of them throws, _fd is already built and closes the file.
    _opened = _status();
    if (!S_ISREG(_opened.st_mode)) {
      _not_regular();  // replaced since the first look
    }
    if (static_cast<std::uintmax_t>(_opened.st_size) > THUMBNAIL_MAX_BYTES) {
      _too_large();
    }
  }

  // A hint for reserving memory; the file may have grown or shrunk since.
  std::size_t size_at_open() const { return static_cast<std::size_t>(_opened.st_size); }

  std::size_t read(std::span<std::uint8_t> out) override {
    for (;;) {
      if (_cancelled.load()) {
        throw MediaSessionError("album art read from " + _path + " was cancelled");
      }
      // One byte beyond the limit tells a file that grew too large from one that ends there.
      const std::size_t want = std::min(out.size(), THUMBNAIL_MAX_BYTES + 1 - _offset);
      // The subtraction above can't wrap, as _offset is at most the limit after each read that
      // returned. For a non-empty span at least one byte is asked for, so a result of 0 means the
      // end of the file.
      const ssize_t got = ::read(_fd.get(), out.data(), want);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        _fail("cannot read album art file ", errno);
      }
      _offset += static_cast<std::size_t>(got);
      if (_offset > THUMBNAIL_MAX_BYTES) {
        _too_large();
      }
      return static_cast<std::size_t>(got);
    }
  }

  void rewind() override {
    const struct stat now = _status();
    if (now.st_size != _opened.st_size || now.st_mtim.tv_sec != _opened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != _opened.st_mtim.tv_nsec) {
      throw MediaSessionError("album art file " + _path + " changed while it was read");
    }
    if (::lseek(_fd.get(), 0, SEEK_SET) != 0) {
      _fail("cannot read album art file ", errno);
    }
    // The limit counts per pass, so a second pass may again read the full size.
    _offset = 0;
  }

 private:
  struct stat _status() const {
    struct stat info {};
    if (::fstat(_fd.get(), &info) != 0) {
      _fail("cannot read album art file ", errno);
    }
    return info;
  }
  [[noreturn]] void _fail(const std::string& what, int error) const {
    throw MediaSessionError(what + _path + ": " + std::strerror(error));
  }
  [[noreturn]] void _not_regular() const {
    throw MediaSessionError("album art " + _path + " is no regular file");
  }
  [[noreturn]] void _too_large() const {
    throw MediaSessionError("album art file " + _path + " is larger than " +
                            megabytes(THUMBNAIL_MAX_BYTES));
  }

  // Must stay declared before _fd: members are built in this order, and the code that opens the
  // file may already need _path for an error message.
  std::string _path;
  // Held by reference, so the caller's flag must outlive this source.
  const std::atomic<bool>& _cancelled;
  FileDescriptor _fd;
  struct stat _opened {};
  std::size_t _offset = 0;
};

class FileThumbnail : public Thumbnail {
 public:
  explicit FileThumbnail(std::string path) : _path(std::move(path)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) override {
    constexpr std::size_t CHUNK_BYTES = std::size_t{64} * 1024;
    FileSource source(_path, cancelled);
    // Room for the whole file and the chunk that finds its end: a buffer that had to grow on
    // the last read would hold the file twice for a moment.
    std::vector<std::uint8_t> bytes;
    // For a 100 KB file this reserves 164 KB: the chunks bring 64 and 36 KB, and the last one,
    // which finds the end, still fits.
    bytes.reserve(source.size_at_open() + CHUNK_BYTES);
    for (;;) {
      const std::size_t had = bytes.size();
      bytes.resize(had + CHUNK_BYTES);
      const std::size_t got = source.read(std::span(bytes.data() + had, CHUNK_BYTES));
      // Cuts off the part of the chunk that was not filled, so a short read leaves no zero bytes
      // between the pieces.
      bytes.resize(had + got);
      if (got == 0) {
        return bytes;
      }
    }
  }
  // The file is opened and checked here, so those errors come from this call and not from the
  // first read.
  std::unique_ptr<ImageSource> open_source(const std::atomic<bool>& cancelled) override {
    return std::make_unique<FileSource>(_path, cancelled);
  }
  std::string describe() const override { return "file " + _path; }

 private:
  std::string _path;
};

// Keeps the whole URL and decodes it anew on each read. The first comma parts the header from the
// data: "data:,a%20b" yields the three bytes "a b".
class DataThumbnail : public Thumbnail {
 public:
  explicit DataThumbnail(std::string url) : _url(std::move(url)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& /*cancelled*/) override {
    const std::string_view url(_url);
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) {
      throw MediaSessionError("album art data URL without data");
    }
    const std::string_view header = url.substr(0, comma);
    const std::string_view payload = url.substr(comma + 1);
    std::vector<std::uint8_t> bytes;
    if (header.ends_with(";base64")) {
      bytes = base64_decode(payload);
    } else {
      const std::string raw = percent_decode(payload);
      bytes.assign(raw.begin(), raw.end());
    }
    if (bytes.size() > THUMBNAIL_MAX_BYTES) {
      throw MediaSessionError("album art data URL holds more than " +
                              megabytes(THUMBNAIL_MAX_BYTES));
    }
    return bytes;
  }
  // Leaves out the URL itself, which carries the whole picture.
  std::string describe() const override { return "data URL"; }

 private:
  std::string _url;
};

// Stands in for art that can't be loaded, so that the caller gets an error naming the URL rather
// than the null that means no art.
class UnsupportedThumbnail : public Thumbnail {
 public:
  explicit UnsupportedThumbnail(std::string url) : _url(std::move(url)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& /*cancelled*/) override {
    throw MediaSessionError("album art from " + _url + " is not supported");
  }
  std::string describe() const override { return _url; }

 private:
  std::string _url;
};

}  // namespace

// Declared outside the unnamed namespace because the definition lives in another source file; the
// build must link exactly one, with or without an HTTP client.
std::shared_ptr<Thumbnail> make_http_thumbnail(const std::string& url);

std::shared_ptr<Thumbnail> thumbnail_for_url(const std::string& url) {
  if (url.empty()) {
    return nullptr;
  }
  if (starts_with_ci(url, "file://")) {
    std::string_view rest = std::string_view(url).substr(7);
    // file://host/path: only the local host makes sense here.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return std::make_shared<UnsupportedThumbnail>(url);
    }
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") {
      return std::make_shared<UnsupportedThumbnail>(url);
    }
    // Decoded after the split, so an escaped slash can't be taken for the end of the host.
    return std::make_shared<FileThumbnail>(percent_decode(rest.substr(slash)));
  }
  if (starts_with_ci(url, "data:")) {
    return std::make_shared<DataThumbnail>(url);
  }
  if (starts_with_ci(url, "http://") || starts_with_ci(url, "https://")) {
    return make_http_thumbnail(url);
  }
  return std::make_shared<UnsupportedThumbnail>(url);
}

}  // namespace pelorin::platform::mpris
