// Text rules shared by the endpoint parser, the port rule, the settings file and the record
// readers: Unicode White_Space trimming, ASCII lower-casing, strict number and address forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doravik_desktop_lib {

// The characters of the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes white space at both ends of a UTF-8 text (invalid sequences are kept as they are).
std::string_view trim_white_space(std::string_view text);
// True when white space occurs anywhere in the text.
bool contains_white_space(std::string_view text);
// Maps A-Z onto a-z and leaves every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool is_valid_utf8(std::string_view bytes);
// Every invalid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends a code point (below U+110000, no surrogate) as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// An optional '+', then one or more ASCII digits (leading zeros allowed) with a value of at most
// 65535; 0 is accepted here. Anything else: nothing.
std::optional<uint16_t> parse_u16_decimal(std::string_view text);
// The port rule of the environment and of endpoint texts: as parse_u16_decimal, but 0 is refused.
std::optional<uint16_t> parse_port_text(std::string_view text);

// Strict dotted-decimal IPv4: four numbers 0-255, no leading zeros (a lone 0 allowed).
std::optional<std::array<uint8_t, 4>> parse_ipv4_strict(std::string_view text);
// The IPv6 text form (up to eight groups of 1-4 hex digits, one "::", an optional dotted IPv4
// tail); no brackets, zone index or prefix length.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text);

}  // namespace doravik_desktop_lib
