// The shortcut text syntax: what is accepted, what it means, and how refusals read.
#include <gtest/gtest.h>

#include <string>

#include "framework/plugins.hpp"

namespace {

using fw::kModAlt;
using fw::kModControl;
using fw::kModShift;
using fw::kModSuper;

// Feeds shortcut texts to fw::parse_shortcut and checks the modifier bits and key name it gives,
// or the exact wording of its refusal. Two tables drive the accepted and refused texts, one row
// per rule or alias. A last test sends parsed shortcuts through to_string and back, which ties the
// parser to the canonical form.
struct Accepted {
  const char* text;
  uint32_t modifiers;
  const char* key;
};

// Modifiers form a bit set, so aliases and repeats merge: "Ctrl+Control+CmdOrCtrl+A" gives
// kModControl alone. CommandOrControl means Control here, while Cmd or Command by itself means
// Super.
TEST(ShortcutParser, AcceptsModifierAndKeyNamesInAnyCaseAndTheirAliases) {
  // Different spellings can share one key name: "Plus" and "=" both give "Equal", and "Digit1"
  // gives "1". A key needs no modifier, as "F5" shows, and spaces around the parts are ignored.
  const Accepted cases[] = {
      {"CommandOrControl+Shift+S", kModControl | kModShift, "S"},
      {"CmdOrCtrl+Q", kModControl, "Q"},
      {"commandorcontrol+shift+s", kModControl | kModShift, "S"},
      {"CTRL+ALT+DELETE", kModControl | kModAlt, "Delete"},
      {"Control+Option+Tab", kModControl | kModAlt, "Tab"},
      {"Super+Space", kModSuper, "Space"},
      {"Meta+E", kModSuper, "E"},
      {"Cmd+Command+K", kModSuper, "K"},
      {"Ctrl+Control+CmdOrCtrl+A", kModControl, "A"},
      {"Shift+Alt+Super+Control+Z", kModShift | kModAlt | kModSuper | kModControl, "Z"},
      {"F5", 0, "F5"},
      {"Alt+f12", kModAlt, "F12"},
      {"Ctrl+F24", kModControl, "F24"},
      {"Ctrl+7", kModControl, "7"},
      {"Ctrl+Digit1", kModControl, "1"},
      {"Ctrl+KeyA", kModControl, "A"},
      {"Ctrl+Esc", kModControl, "Escape"},
      {"Ctrl+Return", kModControl, "Enter"},
      {"Ctrl+Up", kModControl, "ArrowUp"},
      {"Ctrl+Down", kModControl, "ArrowDown"},
      {"Ctrl+Left", kModControl, "ArrowLeft"},
      {"Ctrl+ArrowRight", kModControl, "ArrowRight"},
      {"Ctrl+PageDown", kModControl, "PageDown"},
      {"Ctrl+Plus", kModControl, "Equal"},
      {"Ctrl+-", kModControl, "Minus"},
      {"Ctrl+=", kModControl, "Equal"},
      {"Ctrl+,", kModControl, "Comma"},
      {"Ctrl+.", kModControl, "Period"},
      {"Ctrl+/", kModControl, "Slash"},
      {"Ctrl+;", kModControl, "Semicolon"},
      {"Ctrl+'", kModControl, "Quote"},
      {"Ctrl+`", kModControl, "Backquote"},
      {"Ctrl+[", kModControl, "BracketLeft"},
      {"Ctrl+]", kModControl, "BracketRight"},
      {"Ctrl+\\", kModControl, "Backslash"},
      {"Ctrl+Numpad5", kModControl, "Numpad5"},
      {"Ctrl+NumpadAdd", kModControl, "NumpadAdd"},
      {"Ctrl+PrintScreen", kModControl, "PrintScreen"},
      {"  Ctrl + Shift + S  ", kModControl | kModShift, "S"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = fw::parse_shortcut(c.text);
    // Fatal, because the next lines read the parsed value; a failure here also skips the remaining
    // rows.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
}

// The error is the complete message and is compared for equality, so any change of wording in the
// parser has to be made here too.
struct Refused {
  const char* text;
  const char* error;
};

TEST(ShortcutParser, RefusesMalformedTextsWithAReasonNamingTheProblem) {
  // Some texts break two rules, and the row fixes which one is reported. "S+Ctrl+Hyper" complains
  // about the misplaced S, not the unknown Hyper, while "A+Ctrl+B" counts as two keys because its
  // last part is a key as well. Function keys stop at F24 and take no leading zero, so F25, F0 and
  // F05 are unknown.
  const Refused cases[] = {
      {"", "the shortcut is empty"},
      {"   ", "the shortcut is empty"},
      {"Ctrl++S", "a modifier or key name is missing between the '+' signs (write \"Plus\" for the + key)"},
      {"Ctrl+Shift+", "a modifier or key name is missing between the '+' signs (write \"Plus\" for the + key)"},
      {"+S", "a modifier or key name is missing between the '+' signs (write \"Plus\" for the + key)"},
      {"Hyper+S", "unknown modifier \"Hyper\" (use Control, Shift, Alt, Super or CommandOrControl)"},
      {"Ctrl+Shift+Foo", "unknown key \"Foo\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+F05", "unknown key \"F05\""},
      {"Ctrl+KeyAB", "unknown key \"KeyAB\""},
      {"Ctrl+é", "unknown key \"é\""},
      {"Ctrl+A+B", "more than one key: \"A\" and \"B\"; a shortcut has exactly one key"},
      {"S+Ctrl", "the key \"S\" must come last, after the modifiers"},
      {"S+Ctrl+Hyper", "the key \"S\" must come last, after the modifiers"},
      {"A+Ctrl+B", "more than one key: \"A\" and \"B\"; a shortcut has exactly one key"},
      {"A+Ctrl+Shift+X", "more than one key: \"A\" and \"X\"; a shortcut has exactly one key"},
      {"Ctrl+Shift", "no key after the modifiers: the last part must be a key such as \"S\""},
      {"Shift", "no key after the modifiers: the last part must be a key such as \"S\""},
      {"AltGr+A", "\"AltGr\" cannot be used as a shortcut modifier"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = fw::parse_shortcut(c.text);
    // On a wrong acceptance the canonical text shows what the parser made of the input.
    ASSERT_FALSE(parsed.ok()) << parsed->to_string();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ShortcutParser, CanonicalTextParsesBackToTheSameShortcut) {
  for (const char* text : {"CommandOrControl+Shift+S", "Super+Alt+F3", "Esc", "Ctrl+Plus", "Meta+Shift+\\"}) {
    SCOPED_TRACE(text);
    auto parsed = fw::parse_shortcut(text);
    ASSERT_TRUE(parsed.ok());
    auto again = fw::parse_shortcut(parsed->to_string());
    ASSERT_TRUE(again.ok()) << parsed->to_string() << ": " << again.error();
    // The shortcuts are compared, not the texts: "Esc" parses to the key "Escape", so the
    // canonical text may differ from what was typed.
    EXPECT_EQ(*again, *parsed);
  }
  // The output order is fixed whatever the input order: Control, Alt, Shift, Super, then the key.
  EXPECT_EQ(fw::parse_shortcut("shift+super+alt+cmdorctrl+x")->to_string(), "Control+Alt+Shift+Super+X");
}

}  // namespace
