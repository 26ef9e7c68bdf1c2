#pragma once

#include <windows.h>

#include <memory>

#include "tray_app/weather_prompt_logic.h"

namespace pelorin {

// Control ids of the weather location window, in layout order.
enum Win32PromptControl : int {
  PROMPT_LABEL_ID = 101,
  PROMPT_ENTRY_ID,
  PROMPT_STATUS_ID,
  PROMPT_LIST_ID,
  PROMPT_USE_ID,
  PROMPT_LOOKUP_ID,
  PROMPT_CANCEL_ID,
};

// Opens one weather location window on a new thread, "WeatherLocationPrompt", which runs the
// window's own message loop until the window is destroyed. Returns the window once it exists
// (valid until it closes); throws std::runtime_error with the reason when it cannot be made.
HWND open_win32_weather_prompt(std::shared_ptr<WeatherPromptLogic> logic);

}  // namespace pelorin
