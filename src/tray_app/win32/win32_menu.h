#pragma once

#include <windows.h>

#include <vector>

#include "tray_app/menu_model.h"

namespace pelorin {

// A popup menu rendered from the portable items: check and radio items get their marks from
// the predicates, disabled items are greyed, the default item is bold, submenus become child
// popups. Command ids start at 1, one per item that can be chosen. The marks are asked for
// only by refresh_marks(), which the icon calls as the menu opens: the menu is rebuilt at every
// change of the connection state, and the autostart mark starts a process each time it is
// asked.
class Win32Menu {
 public:
  explicit Win32Menu(const std::vector<MenuItem>& items);
  ~Win32Menu();
  Win32Menu(const Win32Menu&) = delete;
  Win32Menu& operator=(const Win32Menu&) = delete;

  HMENU handle() const { return _menu; }
  // Marks every check and radio item from its predicate again.
  void refresh_marks();
  // The item behind a command id, or null for an unknown id.
  const MenuItem* item_for(UINT id) const;
  // Runs the chosen item's action with the item; false when the id names no item.
  bool run(UINT id) const;
  // The default item's action, as a click on the icon runs it; false when there is none.
  bool run_default() const;

 private:
  struct Command {
    HMENU owner;
    MenuItem item;
  };

  void _append(HMENU menu, const std::vector<MenuItem>& items);

  HMENU _menu = nullptr;
  std::vector<Command> _commands;  // command id - 1
};

// A menu label as Win32 shows it: UTF-16, and "&" doubled so that it is not a mnemonic mark.
std::wstring win32_menu_label(const std::string& label);

}  // namespace pelorin
