#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray_app/menu_model.h"
#include "tray_app/rgba_image.h"

namespace pelorin {

class WeatherPromptLogic;

// The tray icon as the application drives it. Every call may come from any thread; the
// renderer hands the work to its own GUI thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_image(const RgbaImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Rebuilds the menu from the producer.
  virtual void update_menu() = 0;
  virtual void notify(const std::string& title, const std::string& message) = 0;
  // Ends the icon's loop.
  virtual void stop() = 0;
  // Opens one weather location window (non-modal); throws when no window can be opened.
  virtual void open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) = 0;
};

struct TrayIconSetup {
  std::string name;
  RgbaImage image;
  std::string title;
  std::function<std::vector<MenuItem>()> menu;
};

// Creates the icon and runs its loop on the calling thread until stop().
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // `created` is called with the icon before the loop starts.
  virtual void run(const TrayIconSetup& setup,
                   const std::function<void(std::shared_ptr<TrayIcon>)>& created) = 0;
};

}  // namespace pelorin
