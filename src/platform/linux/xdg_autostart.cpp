#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/autostart.h"

namespace pelorin::platform {
namespace {

constexpr const char* ENTRY_FILE = "pelorin.desktop";

std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification requires, and
  // HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
  }
  return std::filesystem::path(home) / ".config";
}

// One quoted Exec argument: inside the quotes ", `, $ and \ take a backslash, then the value
// as a whole doubles its backslashes, and % is written %%.
std::string exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // The second pass must run on the finished quoted text, so that it also doubles the backslashes
  // added above. For /opt/a$b%c the first pass gives "/opt/a\$b%c" and this one "/opt/a\\$b%%c",
  // quotes included.
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

class XdgAutostart : public AutostartRegistry {
 public:
  bool is_registered() override {
    std::ifstream in(entry_path());
    if (!in) {
      return false;
    }
    bool in_entry = false;
    bool hidden = false;
    bool disabled = false;
    std::string exec;
    for (std::string line; std::getline(in, line);) {
      line = std::string(trim_ascii(line));
      if (!line.empty() && line.front() == '[') {
        // Keys count only inside this group; any other header switches reading off until the group
        // appears again.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) {
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      // The split is at the first '=', so an Exec value may contain more of them. If a key is
      // repeated, its last value wins.
      const std::string key(trim_ascii(std::string_view(line).substr(0, eq)));
      const std::string value(trim_ascii(std::string_view(line).substr(eq + 1)));
      // Either key switches the entry off: Hidden is the standard one, the other GNOME's own.
      if (key == "Hidden") {
        hidden = value == "true";
      } else if (key == "X-GNOME-Autostart-enabled") {
        disabled = value == "false";
      } else if (key == "Exec") {
        exec = value;
      }
    }
    // An entry without a command counts as unregistered. The command is not compared with the
    // running executable, so an entry pointing elsewhere still counts.
    return !hidden && !disabled && !exec.empty();
  }

  void register_executable(const std::filesystem::path& executable,
                           const std::filesystem::path& icon) override {
    const std::filesystem::path path = entry_path();
    std::filesystem::create_directories(path.parent_path());
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Pelorin\n"
         << "Comment=Desk display host\n"
         << "Exec=" << exec_value(executable.string()) << "\n";
    if (!icon.empty()) {
      text << "Icon=" << icon.string() << "\n";
    }
    text << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so a half-written entry never shows.
    const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(::getpid());
    {
      std::ofstream out(temp, std::ios::trunc);
      out << text.str();
      // Closing flushes the buffer, so an error such as a full disk shows in the stream state only
      // after this. The check must come before the rename, or a truncated entry could replace a
      // good one.
      out.close();
      if (!out) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::runtime_error("cannot write " + temp.string());
      }
    }
    std::filesystem::rename(temp, path);
  }

  void unregister() override {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so unregistering twice succeeds.
    std::filesystem::remove(entry_path(), ec);
    if (ec) {
      throw std::runtime_error("cannot remove " + entry_path().string() + ": " + ec.message());
    }
  }

 private:
  static std::filesystem::path entry_path() { return config_home() / "autostart" / ENTRY_FILE; }
};

}  // namespace

std::unique_ptr<AutostartRegistry> make_autostart_registry() {
  return std::make_unique<XdgAutostart>();
}

}  // namespace pelorin::platform

namespace pelorin::platform {

const char* autostart_menu_label() {
  return "Start at Login";
}

const char* autostart_failure_text() {
  return "Failed to set autostart entry: ";
}

}  // namespace pelorin::platform
