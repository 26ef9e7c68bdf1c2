/*
 * Holds the fixed choices of the tray menu as compile-time tables that pair a value with the label
 * shown for it. Labels repeat their value as hand-written text, so the two must be changed
 * together. The position of a row is not its value: the first row of SCREENS has the value 2.
 */
#pragma once

#include <array>
#include <string_view>

namespace pelorin {

// The label is a view, so it must point to text that outlives the row; the string literals used
// here live as long as the program.
template <typename Value>
struct MenuRow {
  Value value;
  std::string_view label;
};

// The board's screens in menu order (the splash screen last).
inline constexpr std::array<MenuRow<int>, 11> SCREENS = {{{2, "Multimedia Controls"},
                                                          {3, "Resources Monitor"},
                                                          {4, "Temperatures"},
                                                          {5, "Process List"},
                                                          {6, "System Info"},
                                                          {7, "Calendar & Clock"},
                                                          {8, "Weather"},
                                                          {9, "Contact & About"},
                                                          {10, "Settings"},
                                                          {11, "Screensaver"},
                                                          {1, "Splash Screen"}}};

// Values are milliseconds: 1000 is labelled as 1 second. The default mark is label text only and
// selects nothing.
inline constexpr std::array<MenuRow<int>, 8> DEMO_INTERVALS = {{{1000, "1 second"},
                                                                {2000, "2 seconds"},
                                                                {3000, "3 seconds"},
                                                                {5000, "5 seconds (Default)"},
                                                                {10000, "10 seconds"},
                                                                {15000, "15 seconds"},
                                                                {30000, "30 seconds"},
                                                                {60000, "60 seconds"}}};

// Values are percentages; the lowest preset is 5, so none of them is 0.
inline constexpr std::array<MenuRow<int>, 6> BRIGHTNESS_PRESETS = {
    {{100, "100% (Maximum)"}, {80, "80%"}, {60, "60%"}, {40, "40%"}, {20, "20%"}, {5, "5% (Dim)"}}};

// The row count is part of the type: an extra row does not compile until it is raised, and a count
// set too high leaves rows with empty text.
inline constexpr std::array<MenuRow<std::string_view>, 7> BG_COLOR_PRESETS = {
    {{"#000000", "Default Black (#000000)"},
     {"#181818", "Dark Charcoal (#181818)"},
     {"#1E293B", "Slate Gray (#1E293B)"},
     {"#0F172A", "Deep Navy (#0F172A)"},
     {"#064E3B", "Dark Emerald (#064E3B)"},
     {"#450A0A", "Dark Maroon (#450A0A)"},
     {"#3B0764", "Deep Purple (#3B0764)"}}};

// Black is the off choice here, while the same value in the background table is an ordinary
// colour.
inline constexpr std::array<MenuRow<std::string_view>, 9> LED_COLOR_PRESETS = {
    {{"#FFFFFF", "White (#FFFFFF)"},
     {"#FFE4B5", "Warm White (#FFE4B5)"},
     {"#FF0000", "Red (#FF0000)"},
     {"#00FF00", "Green (#00FF00)"},
     {"#0000FF", "Blue (#0000FF)"},
     {"#00FFFF", "Cyan (#00FFFF)"},
     {"#FF8000", "Amber / Orange (#FF8000)"},
     {"#800080", "Purple (#800080)"},
     {"#000000", "Off (#000000)"}}};

}  // namespace pelorin
