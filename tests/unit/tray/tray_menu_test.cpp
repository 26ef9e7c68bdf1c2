/*
 * Checks the tray app's menu without a real tray: each test makes the app on a fake world, builds
 * the menu as a tree of items, and compares it as text or clicks items in it. The effects are read
 * back from what the fakes recorded, such as queued device commands, config saves, printed lines
 * and notices. Config values and world state set beforehand feed what the menu shows. Items stay
 * bound to the app, so a tree built once still reports marks that change after a click.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/port_words.h"
#include "support/temp_dir.h"
#include "tray_app/file_logging.h"
#include "tray_app/menu_tables.h"
#include "unit/tray/tray_app_fixture.h"

namespace pelorin {
namespace {

using test::defaults_with;
using test::drain;

// Windows names serial ports "COM ports"; elsewhere the menu says "serial port".
const std::string PORT_MENU{port_text("Select COM Port", "Select Serial Port")};
const std::string NO_PORTS{port_text("No COM ports found", "No serial ports found")};

// Gives an item as one line of kind, label and marks, such as "radio:40% [x]" for the brightness
// in use. The kind's number indexes the name table, so the table must keep the order of
// MenuItemKind. A separator shows no label.
std::string describe(const MenuItem& item) {
  const char* kinds[] = {"action", "check", "radio", "disabled", "submenu", "separator"};
  std::string text = kinds[static_cast<int>(item.kind)];
  if (item.kind != MenuItemKind::separator) {
    text += ":" + item.label;
  }
  // The mark callback may be unset, so it is tested first. When set it is called now, and the text
  // shows the state at this moment.
  if (item.checked && item.checked()) {
    text += " [x]";
  }
  if (item.is_default) {
    text += " (default)";
  }
  return text;
}

std::vector<std::string> describe_all(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items)
    out.push_back(describe(item));
  return out;
}

// Returns the first item with this label at this level; submenus are not searched, hence the
// nested calls in the tests. The result refers into the given vector, which must outlive it. A
// missing label throws, which fails the test at once.
const MenuItem& find(const std::vector<MenuItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label)
      return item;
  }
  throw std::runtime_error("no menu item " + label);
}

void click(const MenuItem& item) {
  item.action(item);
}

class TrayMenuTest : public ::testing::Test {
 protected:
  std::shared_ptr<PelorinTrayApp> make(Config cfg = DEFAULT_CONFIG) {
    app = std::make_shared<PelorinTrayApp>(world->services(std::move(cfg)));
    app->attach_icon(icon);
    return app;
  }
  std::shared_ptr<test::FakeTrayWorld> world = std::make_shared<test::FakeTrayWorld>();
  std::shared_ptr<test::RecordingIcon> icon = std::make_shared<test::RecordingIcon>();
  // Declared after world and icon, so the fixture lets go of the app before them.
  std::shared_ptr<PelorinTrayApp> app;
  test::PrintCapture prints;
};

TEST_F(TrayMenuTest, TopLevelItemsInOrder) {
  make();
  const auto items = app->build_menu_items();
  // The whole top level is compared, so an added, moved or renamed item fails here.
  EXPECT_EQ(
      describe_all(items),
      (std::vector<std::string>{
          "disabled:\xE2\x97\x8F Status: Disconnected (No Device)",
          "disabled:Version: Host v0.1.1 | FW v0.1.1", "separator", "submenu:Display Screen",
          "separator", "check:Run Demo Mode", "submenu:Demo Scroll Interval",
          "submenu:Device Settings", "separator", "submenu:" + PORT_MENU, "action:Reconnect Serial",
          "separator", "action:Check for Updates", "check:Start at Login",
          "action:Open Logs & Config Folder (default)", "separator", "action:Exit"}));
}

TEST_F(TrayMenuTest, SubmenusFollowTheTables) {
  // The color is given in lower case while the row reads #1E293B; the mark expected below shows
  // that case does not matter in the match.
  make(defaults_with({{"bg_color", "#1e293b"}, {"brightness", 40}}));
  const auto items = app->build_menu_items();
  const auto& screens = find(items, "Display Screen").items;
  ASSERT_EQ(screens.size(), SCREENS.size());
  EXPECT_EQ(screens.front().label, "Multimedia Controls");
  EXPECT_EQ(screens.back().label, "Splash Screen");
  for (const auto& s : screens) {
    EXPECT_EQ(s.kind, MenuItemKind::radio);
    EXPECT_FALSE(s.checked());  // no screen mark until one is known
  }
  const auto intervals = describe_all(find(items, "Demo Scroll Interval").items);
  EXPECT_EQ(intervals[3], "radio:5 seconds (Default) [x]");
  EXPECT_EQ(intervals.size(), 8u);
  const auto& settings = find(items, "Device Settings").items;
  EXPECT_EQ(describe_all(settings),
            (std::vector<std::string>{
                "action:Set Weather Location...", "submenu:Screen Brightness",
                "submenu:Background Color", "submenu:LED Torch Color", "separator",
                "check:Rotate Screen 180\xC2\xB0", "check:Save Logs to File [x]", "separator",
                "action:Calibrate Touch Screen...", "action:Reset Touch Calibration"}));
  EXPECT_EQ(describe_all(find(settings, "Screen Brightness").items)[3], "radio:40% [x]");
  EXPECT_EQ(describe_all(find(settings, "Background Color").items)[2],
            "radio:Slate Gray (#1E293B) [x]");
  const auto leds = describe_all(find(settings, "LED Torch Color").items);
  EXPECT_EQ(leds.front(), "radio:White (#FFFFFF) [x]");
  EXPECT_EQ(leds.back(), "radio:Off (#000000)");
}

TEST_F(TrayMenuTest, UnlistedValuesMarkNothing) {
  // No row offers 50% or 7000 ms. The menu then marks none, but the sync still sends the
  // configured values as they are, not those of a nearby row.
  make(defaults_with({{"brightness", 50}, {"demo_interval", 7000}}));
  const auto items = app->build_menu_items();
  for (const auto& b : find(find(items, "Device Settings").items, "Screen Brightness").items) {
    EXPECT_FALSE(b.checked());
  }
  for (const auto& i : find(items, "Demo Scroll Interval").items) {
    EXPECT_FALSE(i.checked());
  }
  app->sync_device_settings();
  const auto lines = drain(*app->command_queue());
  EXPECT_EQ(lines[0], "DEMO:INTERVAL:7000");
  EXPECT_EQ(lines[1], "SET:BRIGHTNESS:50");
}

struct PortCase {
  // Becomes the last part of the test's name, so it must be unique and free of spaces and
  // punctuation.
  const char* name;
  std::vector<platform::PortInfo> ports;
  const char* setting;
  std::optional<std::string> connected;
  std::vector<std::string> expected;
};

class PortMenuTest : public TrayMenuTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortMenuTest, Items) {
  world->ports = GetParam().ports;
  make(defaults_with({{"port", GetParam().setting}}));
  if (GetParam().connected) {
    app->update_tray_state(ConnectionState::connecting, GetParam().connected);
  }
  // The menu is a temporary here. It lives to the end of the full expression, long enough for
  // describe_all to copy its text into strings.
  EXPECT_EQ(describe_all(find(app->build_menu_items(), PORT_MENU).items), GetParam().expected);
  EXPECT_EQ(app->snapshot().detected_ports.size(), GetParam().ports.size());
}

// A description is added in brackets only when it tells something new: COM3 gets "(USB-SERIAL
// CH340)", while an empty one, "n/a", one equal to the port name and an absent one leave the bare
// name. The setting is matched without regard to case, so "com5" marks COM5 and "auto" marks the
// Auto-Detect row. COM9, which is not listed, marks no row and adds none. The active port is named
// only under the automatic setting.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortMenuTest,
    ::testing::Values(
        PortCase{"NoPort",
                 {},
                 "AUTO",
                 std::nullopt,
                 {"radio:Auto-Detect ESP32 [x]", "separator", "disabled:" + NO_PORTS}},
        PortCase{"Descriptions",
                 {{"COM3", std::string("USB-SERIAL CH340"), {}, {}},
                  {"COM4", std::string(""), {}, {}},
                  {"COM5", std::string("n/a"), {}, {}},
                  {"COM6", std::string("COM6"), {}, {}},
                  {"COM7", std::nullopt, {}, {}}},
                 "AUTO",
                 std::nullopt,
                 {"radio:Auto-Detect ESP32 [x]", "separator", "radio:COM3 (USB-SERIAL CH340)",
                  "radio:COM4", "radio:COM5", "radio:COM6", "radio:COM7"}},
        PortCase{"LowerCaseSetting",
                 {{"COM5", std::nullopt, {}, {}}},
                 "com5",
                 std::nullopt,
                 {"radio:Auto-Detect ESP32", "separator", "radio:COM5 [x]"}},
        PortCase{"SettingNotListed",
                 {{"COM5", std::nullopt, {}, {}}},
                 "COM9",
                 std::nullopt,
                 {"radio:Auto-Detect ESP32", "separator", "radio:COM5"}},
        PortCase{"AutoWhileConnecting",
                 {{"COM5", std::nullopt, {}, {}}},
                 "auto",
                 std::string("COM5"),
                 {"radio:Auto-Detect ESP32 (Active: COM5) [x]", "separator", "radio:COM5"}},
        PortCase{"FixedPortHasNoSuffix",
                 {{"COM5", std::nullopt, {}, {}}},
                 "COM5",
                 std::string("COM5"),
                 {"radio:Auto-Detect ESP32", "separator", "radio:COM5 [x]"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TrayMenuTest, FailingEnumerationStillBuildsTheMenu) {
  // A failed listing must end in the same disabled row as an empty one, not in an exception that
  // leaves the user without a menu.
  world->ports_fail = true;
  make();
  const auto ports = describe_all(find(app->build_menu_items(), PORT_MENU).items);
  EXPECT_EQ(ports.back(), "disabled:" + NO_PORTS);
}

TEST_F(TrayMenuTest, UpdateItemsAndVersionLine) {
  make(defaults_with({{"last_client_version", ""}}));
  UpdateInfo info;
  info.host_update_available = true;
  info.latest_host = "0.2.0";
  info.client_update_available = true;
  info.latest_client = "0.1.2";
  world->update_result = info;
  // The check must run before the menu is built, as its result adds the two update rows. They go
  // in after the status row, so the version line moves from index 1 to 3.
  app->run_update_check(false);
  const auto items = describe_all(app->build_menu_items());
  EXPECT_EQ(items[1], "action:\xE2\xAC\x86 Host App Update (0.1.1 -> 0.2.0)");
  EXPECT_EQ(items[2], "action:\xE2\xAC\x86 Firmware Update (-> 0.1.2)");
  EXPECT_EQ(items[3], "disabled:Version: Host v0.1.1 | FW Unknown");
}

TEST_F(TrayMenuTest, ScreenChoiceClearsDemoAndQueuesGoto) {
  make(defaults_with({{"demo_active", true}}));
  const auto items = app->build_menu_items();
  EXPECT_TRUE(find(items, "Run Demo Mode").checked());
  click(find(find(items, "Display Screen").items, "Process List"));
  // Only the GOTO is queued: demo mode ends in the app's own state, without a DEMO:OFF command.
  EXPECT_EQ(drain(*app->command_queue()), std::vector<std::string>{"GOTO:5"});
  EXPECT_FALSE(app->is_demo_active());
  EXPECT_TRUE(find(find(items, "Display Screen").items, "Process List").checked());
  EXPECT_TRUE(prints.wait_for("Switching screen to ID 5 (Process List)"));
  EXPECT_TRUE(world->saves.empty());  // nothing saved
  EXPECT_GE(icon->menu_update_count(), 1);
}

TEST_F(TrayMenuTest, ActionsSaveQueueAndPrint) {
  make();
  auto items = app->build_menu_items();
  click(find(items, "Run Demo Mode"));
  click(find(items, "Run Demo Mode"));
  click(find(find(items, "Demo Scroll Interval").items, "10 seconds"));
  const auto& settings = find(items, "Device Settings").items;
  click(find(find(settings, "Screen Brightness").items, "20%"));
  click(find(find(settings, "Background Color").items, "Deep Navy (#0F172A)"));
  click(find(find(settings, "LED Torch Color").items, "Off (#000000)"));
  click(find(settings, "Rotate Screen 180\xC2\xB0"));
  click(find(settings, "Save Logs to File"));
  // Commands come out in click order. The last two clicks flip the starting config: rotation was
  // off and becomes 1, log saving was on and becomes 0.
  EXPECT_EQ(
      drain(*app->command_queue()),
      (std::vector<std::string>{"DEMO:ON", "DEMO:OFF", "DEMO:INTERVAL:10000", "SET:BRIGHTNESS:20",
                                "SET:BG_COLOR:#0F172A", "SET:LED_COLOR:#000000", "SET:ROTATE_180:1",
                                "SET:SAVE_LOGS:0"}));
  // One save holds all six settings, so a later save must keep the changes made by the earlier
  // ones.
  const Config saved = world->last_save();
  EXPECT_EQ(saved["demo_interval"], 10000);
  EXPECT_EQ(saved["brightness"], 20);
  EXPECT_EQ(saved["bg_color"], "#0F172A");
  EXPECT_EQ(saved["led_color"], "#000000");
  EXPECT_EQ(saved["rotate_180"], true);
  EXPECT_EQ(saved["save_logs"], false);
  EXPECT_EQ(world->logging_switches, std::vector<bool>{false});
  const auto lines = prints.lines();
  for (const char* expected :
       {"User toggled demo mode: DEMO:ON", "User toggled demo mode: DEMO:OFF",
        "Setting demo interval: 10000ms", "Setting screen brightness: 20%",
        "Setting background color: #0F172A", "Setting LED torch color: #000000",
        "Rotate screen 180\xC2\xB0: True", "Saving logs to file: False"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  // Eight clicks, two of them on the demo toggle, leave six saves.
  EXPECT_EQ(world->saves.size(), 6u);  // demo toggles save nothing
}

// The log's folder cannot be made (a file is in its way): the switch turned on says so in a
// notice, instead of showing on with no log anywhere.
TEST_F(TrayMenuTest, SaveLogsWhereNoLogCanBeMadeGivesANotice) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The lambda holds dir by reference, so the logging object must not look up its folder after dir
  // is gone.
  auto logging = std::make_shared<FileLogging>([&] { return dir.path() / "file" / "Pelorin"; });
  world->logging_switch = [logging](bool on) { return logging->setup_file_logging(on); };
  make(defaults_with({{"save_logs", false}}));
  const auto items = app->build_menu_items();
  click(find(find(items, "Device Settings").items, "Save Logs to File"));
  ASSERT_TRUE(icon->wait_notifications(1));
  const auto notes = icon->notes();
  EXPECT_EQ(notes[0].first, "Save Logs to File");
  // A search from position 0 backwards can match only at the very start, so this checks the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(notes[0].second.rfind("Cannot save the log: ", 0), 0u) << notes[0].second;
  EXPECT_NE(notes[0].second.find((dir.path() / "file").string()), std::string::npos)
      << notes[0].second;
  EXPECT_TRUE(prints.wait_for(notes[0].second));
  // The world outlives this test's body, but dir does not. Clearing the switch drops the world's
  // hold on the logging object, which refers to dir.
  world->logging_switch = {};
}

TEST_F(TrayMenuTest, PortChoiceSavesAndRequestsReconnect) {
  world->ports = {{"COM5", std::nullopt, {}, {}}};
  make();
  const auto items = app->build_menu_items();
  click(find(find(items, PORT_MENU).items, "COM5"));
  EXPECT_EQ(world->last_save()["port"], "COM5");
  EXPECT_TRUE(app->reconnect_event().is_set());
  EXPECT_TRUE(prints.wait_for("User selected port: COM5"));
  // A port choice concerns the host alone: it is saved and a reconnect is requested, but no
  // command is queued for the device.
  EXPECT_TRUE(drain(*app->command_queue()).empty());
}

TEST_F(TrayMenuTest, AutostartToggleAsksTheSystem) {
  world->autostart = true;
  make();
  const auto items = app->build_menu_items();
  const auto& toggle = find(items, "Start at Login");
  EXPECT_TRUE(toggle.checked());
  click(toggle);
  EXPECT_EQ(world->autostart_sets, std::vector<bool>{false});
  EXPECT_EQ(world->last_save()["autostart"], false);
  EXPECT_FALSE(toggle.checked());
  click(find(items, "Open Logs & Config Folder"));
  EXPECT_EQ(world->folder_opens, 1);
}

TEST_F(TrayMenuTest, ReconnectAndExit) {
  make();
  const auto items = app->build_menu_items();
  click(find(items, "Reconnect Serial"));
  EXPECT_TRUE(app->reconnect_event().is_set());
  // A reconnect must leave the app running; the stop event is set only by the Exit click below.
  EXPECT_FALSE(app->stop_event().is_set());
  click(find(items, "Exit"));
  EXPECT_TRUE(app->stop_event().is_set());
  EXPECT_EQ(icon->stops, 1);
  EXPECT_TRUE(prints.wait_for("User requested reconnect"));
  EXPECT_TRUE(prints.wait_for("Exiting application..."));
}

}  // namespace
}  // namespace pelorin
