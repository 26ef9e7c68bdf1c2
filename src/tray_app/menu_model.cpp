/*
 * Builds menu items as plain values, with a factory for each kind that fills just the fields the
 * kind needs and leaves the rest at their defaults. A radio item starts as a check item and a
 * check item as an action item, so a change in make_action reaches all three.
 */
#include "tray_app/menu_model.h"

namespace pelorin {

MenuItem MenuItem::make_action(std::string label, std::function<void(const MenuItem&)> action) {
  MenuItem item;
  item.kind = MenuItemKind::action;
  item.label = std::move(label);
  item.action = std::move(action);
  return item;
}

MenuItem MenuItem::make_check(std::string label, std::function<void(const MenuItem&)> action,
                              std::function<bool()> checked) {
  MenuItem item = make_action(std::move(label), std::move(action));
  // Overwrites the kind that make_action has set; without this the item would keep its mark
  // callback but count as a plain action.
  item.kind = MenuItemKind::check;
  item.checked = std::move(checked);
  return item;
}

MenuItem MenuItem::make_radio(std::string label, std::function<void(const MenuItem&)> action,
                              std::function<bool()> checked) {
  MenuItem item = make_check(std::move(label), std::move(action), std::move(checked));
  item.kind = MenuItemKind::radio;
  return item;
}

MenuItem MenuItem::make_disabled(std::string label) {
  MenuItem item;
  item.kind = MenuItemKind::disabled;
  item.label = std::move(label);
  return item;
}

MenuItem MenuItem::make_submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItemKind::submenu;
  item.label = std::move(label);
  item.items = std::move(items);
  return item;
}

MenuItem MenuItem::make_separator() {
  MenuItem item;
  item.kind = MenuItemKind::separator;
  return item;
}

}  // namespace pelorin
