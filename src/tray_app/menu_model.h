#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelorin {

enum class MenuItemKind { action, check, radio, disabled, submenu, separator };

// One item of the tray menu as the program produces it; a renderer (Qt now) shows it.
struct MenuItem {
  MenuItemKind kind = MenuItemKind::action;
  std::string label;
  // Run on the thread of the icon loop with the item itself (its label is readable).
  std::function<void(const MenuItem&)> action;
  // The check or radio mark, evaluated whenever the menu is built or shown.
  std::function<bool()> checked;
  std::vector<MenuItem> items;  // submenu items
  bool is_default = false;      // shown in bold, run when the icon itself is activated

  static MenuItem make_action(std::string label, std::function<void(const MenuItem&)> action);
  static MenuItem make_check(std::string label, std::function<void(const MenuItem&)> action,
                             std::function<bool()> checked);
  static MenuItem make_radio(std::string label, std::function<void(const MenuItem&)> action,
                             std::function<bool()> checked);
  static MenuItem make_disabled(std::string label);
  static MenuItem make_submenu(std::string label, std::vector<MenuItem> items);
  static MenuItem make_separator();
};

}  // namespace pelorin
