#include "base/text.hpp"

#include <vector>

namespace doravik_desktop_lib {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not a valid sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  // The caller must pass i < s.size(), as the lead byte is read unchecked. `out` is written only
  // on success.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
  // reach. Surrogates and values above U+10FFFF fail here too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of the white-space character ending at byte `end` (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
  // Three bytes are enough because the highest white space, U+3000, takes three.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c;
    // The length must equal `len`, so that the character ends exactly at `end` and a stray
    // continuation byte does not count.
    if (decode_utf8(s, end - len, c) == len && is_white_space(c)) return len;
  }
  return 0;
}

}  // namespace

// The trailing trim relies on no entry here needing more than three UTF-8 bytes. U+200B and U+FEFF
// do not count as white space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Invalid bytes end the trimming on either side and stay in the result, which is a view into the
// caller's text.
std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = decode_utf8(s, start, c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool contains_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_utf8(s, i, c);
    if (n == 0) {
      // Unlike trimming, the search goes on past an invalid byte, so white space behind it is
      // still found.
      ++i;
      continue;
    }
    if (is_white_space(c)) return true;
    i += n;
  }
  return false;
}

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_utf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check cp: the caller must keep out surrogates and values above U+10FFFF. U+20AC, for
// example, becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_utf8(s, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a sequence that could have been valid, as one replacement.
      unsigned char lead = static_cast<unsigned char>(s[i]);
      size_t want = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
      size_t k = 1;
      while (k < want && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) {
        char32_t tmp;
        // Stop where the prefix itself can no longer become valid (overlong or surrogate forms).
        std::string probe(s.substr(i, k + 1));
        // Filling up with 0x80 gives the lowest completion of the prefix. E0 80 becomes E0 80 80,
        // overlong, so E0 is replaced alone; F0 90 becomes F0 90 80 80, valid, so both bytes share
        // one U+FFFD.
        probe.append(want - k - 1, '\x80');
        if (decode_utf8(probe, 0, tmp) == 0) break;
        ++k;
      }
      i += k;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<uint16_t> parse_u16_decimal(std::string_view s) {
  // One leading '+' is accepted, as are leading zeros; a '+' alone is not a number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v from overflowing, however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> parse_port_text(std::string_view s) {
  auto v = parse_u16_decimal(s);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::array<uint8_t, 4>> parse_ipv4_strict(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, i = 0;
  while (true) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // i - start counts the digits before this one, so a fourth digit fails even in "0001".
      if (v > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    // "0" passes but "01" does not, which leaves no room for an octal reading.
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part == 4) return i == s.size() ? std::optional(out) : std::nullopt;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Groups before "::" go to `head`, those after it to `tail`; without "::" all of them stay in
  // `head`.
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::optional<std::array<uint8_t, 4>> v4;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  } else if (s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    std::vector<uint16_t>& groups = compressed ? tail : head;
    // A dotted IPv4 tail stands for the last two groups.
    size_t next_colon = s.find(':', i);
    std::string_view piece = s.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
    if (piece.find('.') != std::string_view::npos) {
      // The dotted part must come last, so a colon after it is an error.
      if (next_colon != std::string_view::npos) return std::nullopt;
      v4 = parse_ipv4_strict(piece);
      if (!v4) return std::nullopt;
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : piece) {
      int h = hex_digit_value(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<uint16_t>(v));
    i += piece.size();
    if (i == s.size()) break;
    // At a ':'.
    if (s.substr(i, 2) == "::") {
      if (compressed) return std::nullopt;
      compressed = true;
      i += 2;
    } else {
      ++i;
      if (i == s.size()) return std::nullopt;  // a trailing single ':'
    }
  }
  size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  // "::" must stand for at least one group, hence at most 7 written ones; without it exactly 8 are
  // needed, a dotted tail counting as 2.
  if (compressed ? groups > 7 : groups != 8) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t k = 0;
  for (uint16_t g : head) {
    out[k++] = static_cast<uint8_t>(g >> 8);
    out[k++] = static_cast<uint8_t>(g);
  }
  size_t tail_bytes = tail.size() * 2 + (v4 ? 4 : 0);
  // The tail is aligned to the end and the gap stays zero: "::1" has 2 tail bytes, so writing
  // starts at 14 and sets only the last byte to 1.
  k = 16 - tail_bytes;
  for (uint16_t g : tail) {
    out[k++] = static_cast<uint8_t>(g >> 8);
    out[k++] = static_cast<uint8_t>(g);
  }
  if (v4)
    for (uint8_t b : *v4) out[k++] = b;
  return out;
}

}  // namespace doravik_desktop_lib
