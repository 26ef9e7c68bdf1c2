/*
 * Builds a Win32 popup menu from a list of menu items and runs the action of the one chosen. The
 * constructor walks the items depth first and numbers those that can be chosen by their place in
 * one vector shared by all submenus, so an id leads straight back to its item and to the popup
 * that holds it.
 */
#include "tray_app/win32/win32_menu.h"

#include <stdexcept>

#include "platform/wide_text.h"

namespace pelorin {
namespace {

using platform::windows::error_text;
using platform::windows::widen;

void insert(HMENU menu, MENUITEMINFOW& info) {
  info.cbSize = sizeof info;
  if (!InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &info)) {
    throw std::runtime_error("cannot build the tray menu: " + error_text(GetLastError()));
  }
}

}  // namespace

// For example, "R&D" becomes "R&&D", which the menu draws as "R&D".
std::wstring win32_menu_label(const std::string& label) {
  std::wstring out;
  for (wchar_t c : widen(label)) {
    out += c;
    if (c == L'&') {
      out += L'&';
    }
  }
  return out;
}

Win32Menu::Win32Menu(const std::vector<MenuItem>& items) : _menu(CreatePopupMenu()) {
  if (_menu == nullptr) {
    throw std::runtime_error("cannot create the tray menu: " + error_text(GetLastError()));
  }
  // The destructor does not run when the constructor throws, so a half-built menu is destroyed
  // here.
  try {
    _append(_menu, items);
  } catch (...) {
    DestroyMenu(_menu);
    throw;
  }
}

Win32Menu::~Win32Menu() {
  DestroyMenu(_menu);  // destroys the submenus with it
}

void Win32Menu::_append(HMENU menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    std::wstring label = win32_menu_label(item.label);
    MENUITEMINFOW info{};
    info.fMask = MIIM_FTYPE | MIIM_STATE;
    if (item.kind == MenuItemKind::separator) {
      info.fType = MFT_SEPARATOR;
      insert(menu, info);
      continue;
    }
    info.fMask |= MIIM_STRING;
    info.dwTypeData = label.data();
    if (item.kind == MenuItemKind::submenu) {
      HMENU sub = CreatePopupMenu();
      if (sub == nullptr) {
        throw std::runtime_error("cannot create a submenu: " + error_text(GetLastError()));
      }
      info.fMask |= MIIM_SUBMENU;
      info.hSubMenu = sub;
      try {
        insert(menu, info);
      } catch (...) {
        // Until it is inserted the submenu belongs to no menu; afterwards the parent's destruction
        // covers it, also when filling it fails below.
        DestroyMenu(sub);
        throw;
      }
      _append(sub, item.items);
      continue;
    }
    if (item.kind == MenuItemKind::disabled) {
      info.fState = MFS_DISABLED;
      insert(menu, info);
      continue;
    }
    // Stored before the id is taken from the size: the first command gets id 1, leaving 0 for a
    // menu closed without a choice.
    _commands.push_back({menu, item});
    info.fMask |= MIIM_ID;
    info.wID = static_cast<UINT>(_commands.size());
    info.fType = item.kind == MenuItemKind::radio ? MFT_RADIOCHECK : MFT_STRING;
    info.fState = item.is_default ? MFS_DEFAULT : 0;
    insert(menu, info);
  }
}

void Win32Menu::refresh_marks() {
  for (UINT id = 1; id <= _commands.size(); ++id) {
    const Command& command = _commands[id - 1];
    if (command.item.kind == MenuItemKind::check || command.item.kind == MenuItemKind::radio) {
      // An item without a predicate counts as unchecked.
      const bool on = command.item.checked && command.item.checked();
      CheckMenuItem(command.owner, id, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
    }
  }
}

const MenuItem* Win32Menu::item_for(UINT id) const {
  if (id == 0 || id > _commands.size()) {
    return nullptr;
  }
  return &_commands[id - 1].item;
}

bool Win32Menu::run(UINT id) const {
  const MenuItem* item = item_for(id);
  if (item == nullptr) {
    return false;
  }
  // A copy: the action may ask for a new menu, which replaces this one.
  const MenuItem chosen = *item;
  if (chosen.action) {
    chosen.action(chosen);
  }
  return true;
}

bool Win32Menu::run_default() const {
  // A default item without an action is passed over.
  for (const Command& command : _commands) {
    if (command.item.is_default && command.item.action) {
      const MenuItem chosen = command.item;
      chosen.action(chosen);
      return true;
    }
  }
  return false;
}

}  // namespace pelorin
