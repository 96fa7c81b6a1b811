// The release signer's public key as the configuration carries it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updater_detail.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = fw::detail::parse_minisign_key(text);
  if (!key) FUZZ_CHECK(!key.error().empty());
  return 0;
}
