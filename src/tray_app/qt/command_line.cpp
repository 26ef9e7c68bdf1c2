/*
 * Splits the command line in two before Qt starts: arguments that Qt understands are collected for
 * QApplication, and the rest go to the program's own parser. Both lists begin with the program
 * name, as both readers expect. The outcome of the parser becomes an exit status only for help,
 * version or an error; otherwise the status stays empty and the program goes on.
 */
#include "tray_app/qt/command_line.h"

#include <CLI/CLI.hpp>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "version.h"

namespace pelorin {
namespace {

struct QtOption {
  std::string_view name;
  bool takes_value;
};

// The options that QGuiApplication, QApplication and the xcb platform read themselves.
constexpr std::array QT_OPTIONS{
    QtOption{"platform", true},
    QtOption{"platformpluginpath", true},
    QtOption{"platformtheme", true},
    QtOption{"plugin", true},
    QtOption{"qwindowgeometry", true},
    QtOption{"qwindowicon", true},
    QtOption{"qwindowtitle", true},
    QtOption{"session", true},
    QtOption{"display", true},
    QtOption{"geometry", true},
    QtOption{"title", true},
    QtOption{"icon", true},
    QtOption{"name", true},
    QtOption{"style", true},
    QtOption{"stylesheet", true},
    QtOption{"qmljsdebugger", true},
    QtOption{"reverse", false},
    QtOption{"widgetcount", false},
    QtOption{"sync", false},
    QtOption{"nograb", false},
    QtOption{"dograb", false},
};

// The Qt option that `arg` names ("-platform", "--platform", "-style=fusion"), if any.
const QtOption* qt_option(std::string_view arg, bool& value_attached) {
  // A lone "-" and plain words are never Qt options. "--" passes this test but leaves an empty
  // name, which matches nothing.
  if (arg.size() < 2 || arg[0] != '-') {
    return nullptr;
  }
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  const std::size_t equals = arg.find('=');
  value_attached = equals != std::string_view::npos;
  const std::string_view name = arg.substr(0, equals);
  for (const QtOption& option : QT_OPTIONS) {
    // "-style=fusion" matches as "style" with its value attached. A flag such as "-sync=1" does
    // not match, so it goes to the program's own parser.
    if (option.name == name && (option.takes_value || !value_attached)) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

TrayCommandLine parse_tray_command_line(int argc, char** argv, std::ostream& out,
                                        std::ostream& err) {
  TrayCommandLine result;
  std::vector<const char*> own;
  if (argc > 0) {
    result.qt_arguments.push_back(argv[0]);
    own.push_back(argv[0]);
  }
  for (int i = 1; i < argc; ++i) {
    bool value_attached = false;
    const QtOption* option = qt_option(argv[i], value_attached);
    if (option == nullptr) {
      own.push_back(argv[i]);
      continue;
    }
    result.qt_arguments.push_back(argv[i]);
    // For "-platform xcb --version" this takes "xcb" along and skips it in the loop, so only
    // "--version" is left to parse. As the last argument, an option without its value is passed on
    // alone.
    if (option->takes_value && !value_attached && i + 1 < argc) {
      result.qt_arguments.push_back(argv[++i]);
    }
  }

  CLI::App cli{"Pelorin: the tray application of the desk display board.", "pelorin"};
  cli.set_version_flag("--version", std::string("pelorin ") + HOST_VERSION,
                       "Print the version and exit");
  cli.footer("Qt's own options, such as -platform NAME or -display DISPLAY, are passed to Qt.");
  try {
    cli.parse(static_cast<int>(own.size()), own.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version through exceptions too, with status 0; its various error
    // codes are all reduced to one.
    const int status = cli.exit(e, out, err);
    result.exit_status = status == 0 ? 0 : USAGE_ERROR_STATUS;
  }
  return result;
}

}  // namespace pelorin
