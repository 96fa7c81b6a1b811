// The shortcut text syntax of the global-shortcut plugin: modifier names and one key name joined by
// '+', the modifiers first ("CommandOrControl+Shift+S"). Names are matched without regard to ASCII
// case; every accepted key is reduced to one canonical name, which the backends map to their own
// key codes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"

namespace fw {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's text. Applied to the whole text and to each part, so "Ctrl + S"
// reads like "Ctrl+S".
std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Entries must be written in lower case, because the lookup compares them exactly with text that
// is already lowered.
struct Name {
  std::string_view name;  // lower case
  uint32_t modifier;
};

// "CommandOrControl" means the platform's primary modifier: Control everywhere but macOS.
constexpr Name kModifiers[] = {
    {"commandorcontrol", kModControl},
    {"commandorctrl", kModControl},
    {"cmdorcontrol", kModControl},
    {"cmdorctrl", kModControl},
    {"control", kModControl},
    {"ctrl", kModControl},
    {"shift", kModShift},
    {"alt", kModAlt},
    {"option", kModAlt},
    {"super", kModSuper},
    {"meta", kModSuper},
    {"command", kModSuper},
    {"cmd", kModSuper},
    {"win", kModSuper},
};

std::optional<uint32_t> modifier_for(std::string_view lowered) {
  for (const Name& m : kModifiers)
    if (m.name == lowered) return m.modifier;
  return std::nullopt;
}

struct Alias {
  std::string_view name;  // lower case
  std::string_view key;   // canonical
};

// Several spellings may lead to one key, but each canonical name, once lowered, must be accepted
// by key_for as well, so that the text from Shortcut::to_string can be parsed again.
constexpr Alias kNamedKeys[] = {
    {"space", "Space"},
    {"spacebar", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"insert", "Insert"},
    {"ins", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pgup", "PageUp"},
    {"pagedown", "PageDown"},
    {"pgdn", "PageDown"},
    {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},
    {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},
    {"minus", "Minus"},
    {"-", "Minus"},
    {"equal", "Equal"},
    {"=", "Equal"},
    // The key that carries '+' on a US layout; '+' itself separates the parts of the text.
    {"plus", "Equal"},
    {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
    {"backslash", "Backslash"},
    {"\\", "Backslash"},
    {"semicolon", "Semicolon"},
    {";", "Semicolon"},
    {"quote", "Quote"},
    {"'", "Quote"},
    {"backquote", "Backquote"},
    {"`", "Backquote"},
    {"comma", "Comma"},
    {",", "Comma"},
    {"period", "Period"},
    {".", "Period"},
    {"slash", "Slash"},
    {"/", "Slash"},
    {"printscreen", "PrintScreen"},
    {"prtsc", "PrintScreen"},
    {"scrolllock", "ScrollLock"},
    {"pause", "Pause"},
    {"break", "Pause"},
    {"numpadadd", "NumpadAdd"},
    {"numadd", "NumpadAdd"},
    {"numpadsubtract", "NumpadSubtract"},
    {"numsub", "NumpadSubtract"},
    {"numpadmultiply", "NumpadMultiply"},
    {"nummult", "NumpadMultiply"},
    {"numpaddivide", "NumpadDivide"},
    {"numdiv", "NumpadDivide"},
    {"numpaddecimal", "NumpadDecimal"},
    {"numdec", "NumpadDecimal"},
    {"numpadenter", "NumpadEnter"},
    {"numenter", "NumpadEnter"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// A decimal number from lo to hi without sign or leading zero.
std::optional<int> small_number(std::string_view digits, int lo, int hi) {
  // At most two digits keeps n below 100. "f01" fails on its leading zero.
  if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Expects lowered text and gives the canonical name: "a" and "keya" become "A", "7" and "digit7"
// become "7", "num7" and "numpad7" become "Numpad7". The patterned names are tried first and the
// table last.
std::optional<std::string> key_for(std::string_view lowered) {
  auto letter = [](char c) { return std::string(1, static_cast<char>(c - 'a' + 'A')); };
  if (lowered.size() == 1 && is_lower_letter(lowered[0])) return letter(lowered[0]);
  if (lowered.size() == 1 && is_digit(lowered[0])) return std::string(lowered);
  if (lowered.size() == 4 && lowered.starts_with("key") && is_lower_letter(lowered[3]))
    return letter(lowered[3]);
  if (lowered.size() == 6 && lowered.starts_with("digit") && is_digit(lowered[5]))
    return std::string(lowered.substr(5));
  // A lone "f" has already been returned as the letter F. "f12" gives "F12", while "f25" is out of
  // range, falls through to the table and is not found there.
  if (lowered.size() >= 2 && lowered[0] == 'f') {
    if (auto n = small_number(lowered.substr(1), 1, 24)) return "F" + std::to_string(*n);
  }
  for (std::string_view prefix : {"numpad", "num"}) {
    // The exact length keeps names such as "numadd" out of this branch and leaves them to the
    // table.
    if (lowered.size() == prefix.size() + 1 && lowered.starts_with(prefix) && is_digit(lowered.back()))
      return "Numpad" + std::string(1, lowered.back());
  }
  for (const Alias& a : kNamedKeys)
    if (a.name == lowered) return std::string(a.key);
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// The order of the modifiers is fixed, whatever order they were written in: "shift+ctrl+s" comes
// back as "Control+Shift+S". Equal shortcuts therefore give equal text.
std::string Shortcut::to_string() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (modifiers & kModControl) add("Control");
  if (modifiers & kModAlt) add("Alt");
  if (modifiers & kModShift) add("Shift");
  if (modifiers & kModSuper) add("Super");
  add(key);
  return out;
}

// Splits at '+', then sorts each part into modifier or key. " Ctrl + Shift+s" gives the parts
// "Ctrl", "Shift" and "s", hence the Control and Shift bits and the key "S". Modifiers are
// optional, so "F5" alone is accepted.
Result<Shortcut> parse_shortcut(std::string_view text) {
  std::string_view whole = trim_blanks(text);
  if (whole.empty()) return make_error("the shortcut is empty");

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t plus = whole.find('+', start);
    // Empty parts are kept on purpose, so that "Ctrl++S" and a trailing '+' are reported below and
    // not skipped. Without another '+', the length is npos and the rest of the text is taken.
    parts.push_back(trim_blanks(whole.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Shortcut shortcut;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty())
      return make_error("a modifier or key name is missing between the '+' signs (write \"Plus\" for the + key)");
    std::string lowered = lower(part);
    if (auto mod = modifier_for(lowered)) {
      if (last) return make_error("no key after the modifiers: the last part must be a key such as \"S\"");
      // Naming a modifier twice does no harm, as in "Ctrl+Control+S", since the bit is simply set
      // again.
      shortcut.modifiers |= *mod;
      continue;
    }
    if (auto key = key_for(lowered)) {
      if (!last) {
        // Looks at the last part to choose the fitting message: "A+B" has two keys, while in
        // "S+Ctrl" the one key stands in the wrong place.
        std::string last_lowered = lower(parts.back());
        if (key_for(last_lowered))
          return make_error("more than one key: " + quoted(part) + " and " + quoted(parts.back()) +
                            "; a shortcut has exactly one key");
        return make_error("the key " + quoted(part) + " must come last, after the modifiers");
      }
      // Reached for the last part only, so the key is set once at most.
      shortcut.key = std::move(*key);
      continue;
    }
    // AltGr selects a third key level; it cannot be grabbed as a modifier of its own.
    if (lowered == "altgr") return make_error("\"AltGr\" cannot be used as a shortcut modifier");
    if (last) return make_error("unknown key " + quoted(part));
    return make_error("unknown modifier " + quoted(part) +
                      " (use Control, Shift, Alt, Super or CommandOrControl)");
  }
  // The last part has either set the key or ended in an error, so a returned shortcut always has
  // one.
  return shortcut;
}

}  // namespace fw
