// The bytes of "desktop.json": a record or nothing, and whatever is read survives a write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "base/settings.hpp"

using namespace doravik_desktop_lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = parse_desktop_config(bytes);
  if (!config) return 0;
  std::string written = serialize_desktop_config(*config);
  auto reread = parse_desktop_config(written);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *config);
  return 0;
}
