#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_mgr/config_store.h"

// A settings file is outside input: loading never throws, every value converts or falls back,
// and whatever loaded can be written back and read again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelorin::Config cfg = pelorin::config_from_text(text);
  for (const auto& item : cfg.items()) {
    static_cast<void>(pelorin::config_truth(item.value()));
    static_cast<void>(pelorin::config_int(item.value(), 0));
    static_cast<void>(pelorin::config_upper_text(item.value(), "#000000"));
  }
  // The written form is indented and escaped, so it can outgrow the size that loading accepts.
  const std::string written = pelorin::config_to_text(cfg);
  if (written.size() <= pelorin::MAX_CONFIG_FILE_BYTES &&
      pelorin::config_from_text(written) != cfg) {
    std::abort();
  }
  return 0;
}
