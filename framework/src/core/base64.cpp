/*
 * Turns base64 text into bytes and back through libsodium. Both directions first ask sodium_ready,
 * which holds the one shared state, and give an empty result when the library did not start.
 */
#include "core/base64.hpp"

#include <sodium.h>

namespace fw::detail {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure, and that failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a short last group: "QUI=" gets
  // 6 bytes of room and uses 2.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium reports where it stopped and does not fail on leftover
  // characters, so `end` must also be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  if (!sodium_ready()) return {};
  // The length counts the terminating NUL: 2 bytes need 4 characters plus 1, so 5.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace fw::detail
