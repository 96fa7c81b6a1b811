// Shortcut texts from the settings file, the environment and set_global_shortcut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/plugins.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = fw::parse_shortcut(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  FUZZ_CHECK(!parsed->key.empty());
  // The canonical text is what gets registered and shown; it must name the same shortcut.
  auto again = fw::parse_shortcut(parsed->to_string());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
