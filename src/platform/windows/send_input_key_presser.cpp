// Media keys as synthesised key strokes: the system hands them to the current media session.
#include <windows.h>

#include <array>
#include <map>

#include "platform/key_presser.h"
#include "platform/wide_text.h"

namespace pelorin::platform {
namespace {

// Built on the first call and shared afterwards; a key name missing here is refused by press().
const std::map<std::string, WORD>& virtual_keys() {
  static const std::map<std::string, WORD> keys{{"playpause", VK_MEDIA_PLAY_PAUSE},
                                                {"nexttrack", VK_MEDIA_NEXT_TRACK},
                                                {"prevtrack", VK_MEDIA_PREV_TRACK}};
  return keys;
}

class SendInputKeyPresser : public KeyPresser {
 public:
  // Sends a press and a release of one key in a single SendInput call, so that other input cannot
  // come between them. Throws KeyPressError for an unknown name or when the strokes are not all
  // accepted.
  void press(const std::string& key) override {
    const auto found = virtual_keys().find(key);
    if (found == virtual_keys().end()) {
      throw KeyPressError("Unknown media key: " + key);
    }
    std::array<INPUT, 2> strokes{};
    for (auto& stroke : strokes) {
      stroke.type = INPUT_KEYBOARD;
      stroke.ki.wVk = found->second;
    }
    // The two strokes differ only in this flag: the first presses the key, the second releases it.
    strokes[1].ki.dwFlags = KEYEVENTF_KEYUP;
    const UINT sent = SendInput(static_cast<UINT>(strokes.size()), strokes.data(), sizeof(INPUT));
    // SendInput returns how many strokes it inserted, so anything below 2 is a failure.
    if (sent != strokes.size()) {
      throw KeyPressError("Media key " + key + " failed: " + windows::error_text(GetLastError()));
    }
  }
};

}  // namespace

std::unique_ptr<KeyPresser> make_key_presser() {
  return std::make_unique<SendInputKeyPresser>();
}

}  // namespace pelorin::platform
