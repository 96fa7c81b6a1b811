// Base64 (the standard alphabet, with padding) and the start of libsodium, which does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::detail {

// Whether libsodium started; started once, on first use, from any thread.
bool sodium_ready();

// The bytes of exactly `text` (no white space around it); nothing for anything else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// Empty when libsodium could not start.
std::string base64_encode(std::string_view bytes);

}  // namespace fw::detail
