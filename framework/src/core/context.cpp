/*
 * Parses, prints and orders semantic versions, and unpacks Brotli-compressed assets by key.
 * Parsing peels the text from the right: build metadata at the first '+', then the pre-release
 * part at the first '-', then three numbers, and a piece that fails makes the whole parse an
 * error. Ordering compares the numbers first and the pre-release part last, and relies on parsing
 * having refused leading zeros. The asset lookup shares nothing with the version code.
 */
#include "framework/context.hpp"

#include <brotli/decode.h>

#include <charconv>

namespace fw {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses signs, blanks, an empty string and leading zeros: "0" passes and "01" does not. A number
// too large for 64 bits makes from_chars report an error, so it fails instead of wrapping.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `numeric_rule` (pre-release), any when not (build metadata).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_pre(std::string_view a, std::string_view b) {
  // A version without a pre-release part ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = is_digits(ia), nb = is_digits(ib);
    int c = 0;
    if (na && nb) {
      // With no leading zeros the longer number is the larger, so "9" ranks below "10", and long
      // numbers compare without overflow.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // The identifiers so far were equal; the list that ends first ranks lower, as "alpha" below
    // "alpha.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return make_error("invalid semantic version: '" + std::string(text) + "'"); };
  SemVer v;
  std::string_view rest = text;
  // '+' is cut off before '-' is searched for, because build metadata may itself hold a '-':
  // "1.0.0+a-b" has no pre-release part.
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return bad();
    rest = rest.substr(0, dash);
  }
  size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return bad();
  size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int SemVer::compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  // Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare equal.
  return compare_pre(pre, o.pre);
}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key != key) continue;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::vector<uint8_t> out;
    size_t avail_in = e.compressed.size();
    const uint8_t* next_in = e.compressed.data();
    BrotliDecoderResult r;
    // A turn unpacks up to 16 KiB, and the loop goes on while the decoder has more to give.
    // Truncated data ends it with a request for input, which becomes nullopt below.
    do {
      uint8_t buf[16384];
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace fw
