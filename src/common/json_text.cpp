#include "common/json_text.h"

#include <algorithm>

#include "common/utf8.h"

namespace pelorin {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::size_t MAX_NESTING_DEPTH = 200;
constexpr std::size_t MAX_MESSAGE_LENGTH = 160;

}  // namespace

// The library's message without its "[json.exception...] " tag, valid UTF-8 and short (the
// "last read" part can quote a long stretch of the input).
std::string readable_json_error(const std::exception& exc) {
  std::string_view text = exc.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  std::string clean = utf8::truncate(utf8::drop_invalid(text), MAX_MESSAGE_LENGTH);
  for (char& c : clean) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  return clean;
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parse_json_text(std::string_view text) {
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    throw JsonTextError("Invalid JSON: the text starts with a byte-order mark");
  }
  // Checked before parsing rather than in a parser callback, which makes parsing quadratic.
  if (json_nesting_depth(text) > MAX_NESTING_DEPTH) {
    throw JsonTextError("Invalid JSON: nested too deeply");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& exc) {
    throw JsonTextError("Invalid JSON: " + readable_json_error(exc));
  }
}

}  // namespace pelorin
