#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>

#include "tray_app/stream_to_logger.h"

namespace pelorin {

// A std::streambuf without a buffer that hands every write, as the chunk it was, either to a
// StreamToLogger or to the stream's original buffer.
class LoggerStreambuf : public std::streambuf {
 public:
  explicit LoggerStreambuf(std::streambuf* original) : _original(original) {}
  void route_to(std::shared_ptr<StreamToLogger> sink);
  std::streambuf* original() const { return _original; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::mutex _mutex;
  std::streambuf* _original;
  std::shared_ptr<StreamToLogger> _sink;
};

// The name of the link to the log folder in the settings folder.
inline constexpr const char* LOG_FOLDER_LINK_NAME = "logs";

// Makes settings_dir/logs a link to log_dir, so that opening the settings folder reaches the
// log too; nothing where both are one folder. A stale link (to another log folder) is replaced;
// a file or folder of the user's own under that name is left alone. Never fails.
void link_log_folder(const std::filesystem::path& settings_dir,
                     const std::filesystem::path& log_dir);

// The log switch of the tray application. While on, every printed line and every write to
// std::cout goes to pelorin.log as records at INFO, std::cerr at ERROR; while off they go to
// the streams the process started with. Build it on the main thread before other threads print.
class FileLogging {
 public:
  using DataDirFunction = std::function<std::filesystem::path()>;

  // settings_dir (optional): the folder that "Open Logs & Config Folder" opens. Where the log
  // folder is another one, a "logs" link to it is made there when the log is first opened.
  explicit FileLogging(DataDirFunction data_dir, DataDirFunction settings_dir = {});
  ~FileLogging();
  FileLogging(const FileLogging&) = delete;
  FileLogging& operator=(const FileLogging&) = delete;

  // Never throws: a failure leaves the state reached up to it. Repeated calls keep one handler.
  // A log that cannot be started is said in one line where messages still go; the text of that
  // line is returned (empty when all went well), for a notice.
  std::string setup_file_logging(bool enabled = true);

  const std::shared_ptr<Logger>& logger() const { return _logger; }

 private:
  void _link_from_settings(const std::filesystem::path& log_dir);

  std::mutex _setup_mutex;  // calls from the menu and from the session thread are serialised
  DataDirFunction _data_dir;
  DataDirFunction _settings_dir;
  std::shared_ptr<Logger> _logger = std::make_shared<Logger>();
  std::shared_ptr<StreamToLogger> _stdout_sink;
  std::shared_ptr<StreamToLogger> _stderr_sink;
  LoggerStreambuf _cout_buf;
  LoggerStreambuf _cerr_buf;
};

}  // namespace pelorin
