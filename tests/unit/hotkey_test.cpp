// The global shortcut: start-up registration, the window toggle and the two commands, on the
// headless backend with a real settings file in a private HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotkey/hotkey.hpp"
#include "notify/notify.hpp"
#include "shell_fixture.hpp"

namespace {

using doravik_desktop_lib::hotkey::HotkeyState;
using doravik_desktop_lib::notify::NotificationState;
using doravik_desktop_lib::notify::PendingFocusSession;
using doravik_desktop_lib::notify::SessionClock;
using shell_fixture::Shell;
using shell_fixture::ScopedEnv;
using testing::HasSubstr;
using testing::Not;

// The second setting is there so that a test can see whether saving a shortcut keeps the rest of
// the file.
constexpr const char* kConfigWithK = R"({"globalShortcut":"Ctrl+Alt+K","serverHost":"fd00::1"})";

// Builds the expected answer as text. Ordered JSON keeps the keys as inserted; the sorting type
// would put distribution first and no comparison would match. A missing error becomes null.
std::string answer_of(const std::string& shortcut, bool registered, std::optional<std::string> error) {
  fw::OrderedJson j;
  j["globalShortcut"] = shortcut;
  j["shortcutRegistered"] = registered;
  j["shortcutError"] = error ? fw::OrderedJson(*error) : fw::OrderedJson(nullptr);
  j["distribution"] = "direct";
  return j.dump();
}

// Dereferences the parse result unchecked, so pass only text that is a valid shortcut.
fw::Shortcut shortcut(const char* text) { return *fw::parse_shortcut(text); }

// The saved shortcut, or a marker when the file is missing or unreadable.
std::string saved_shortcut(const Shell& shell) {
  auto bytes = shell.home().read_config();
  if (!bytes) return "<no file>";
  // With exceptions turned off, broken text yields a discarded value, which is not an object and
  // so ends in the marker. An empty saved shortcut comes back as "" and stays distinct from both
  // markers.
  auto j = fw::Json::parse(*bytes, nullptr, false);
  if (!j.is_object() || !j.contains("globalShortcut")) return "<unreadable>";
  return j["globalShortcut"].get<std::string>();
}

fw::headless::InvokeResult set_shortcut(Shell& shell, const std::string& text) {
  return shell.invoke("set_global_shortcut", fw::Json{{"shortcut", text}});
}

// Takes the message out of its JSON quotes. An answer that is not a JSON string is returned raw,
// so the caller's comparison fails and shows it.
std::string rejection(const fw::headless::InvokeResult& r) {
  EXPECT_FALSE(r.ok) << r.json;
  auto j = fw::Json::parse(r.json, nullptr, false);
  return j.is_string() ? j.get<std::string>() : r.json;
}

// Lets an exception pass while the lock is held, which leaves the state broken for the rest of the
// test. ASSERT needs a void function and leaves only this helper, not the calling test.
void break_lock(HotkeyState* state) {
  try {
    auto lock = state->lock();
    throw std::runtime_error("left while held");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->is_broken());
}

// --- start-up registration ------------------------------------------------------------------

TEST(GlobalShortcutStartup, RegistersTheSavedShortcut) {
  // Removes any value from the developer's environment, which would win over the saved shortcut.
  // It stands before the shell because the variable is read during start-up.
  ScopedEnv env("DORAVIK_GLOBAL_SHORTCUT", std::nullopt);
  Shell shell({.config = kConfigWithK});
  ASSERT_TRUE(shell.ok());
  // Comparing the whole list also proves that nothing else was grabbed.
  EXPECT_EQ(shell.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Alt+K")});
  EXPECT_EQ(shell.invoke("get_desktop_config").json, answer_of("Ctrl+Alt+K", true, std::nullopt));
}

TEST(GlobalShortcutStartup, EnvironmentOverridesTheSavedShortcutForThisRunOnly) {
  // The surrounding blanks are trimmed: both the grab and the answer below use plain Super+F2.
  ScopedEnv env("DORAVIK_GLOBAL_SHORTCUT", "  Super+F2\t");
  Shell shell({.config = kConfigWithK});
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ(shell.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Super+F2")});
  EXPECT_EQ(shell.invoke("get_desktop_config").json, answer_of("Super+F2", true, std::nullopt));
  EXPECT_EQ(shell.home().read_config(), std::string(kConfigWithK)) << "the settings file is not written";
}

TEST(GlobalShortcutStartup, BlankEnvironmentFallsBackToTheSavedShortcut) {
  // U+3000 is a Unicode space, so trimming leaves nothing and the variable counts as not given.
  ScopedEnv env("DORAVIK_GLOBAL_SHORTCUT", " \u3000 ");
  Shell shell({.config = kConfigWithK});
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ(shell.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Alt+K")});
}

// An empty saved text is a valid choice and not a failure: nothing is grabbed, and the answer has
// registered false with a null error.
TEST(GlobalShortcutStartup, SavedEmptyShortcutMeansNoneAndNoMessage) {
  ScopedEnv env("DORAVIK_GLOBAL_SHORTCUT", std::nullopt);
  // Capturing starts before the shell exists because start-up messages go to stderr. The inner
  // scope ends the shell before the captured text is read, so output from its shutdown is covered
  // too.
  testing::internal::CaptureStderr();
  std::string answer;
  {
    Shell shell({.config = R"({"globalShortcut":"","serverHost":"fd00::1"})"});
    ASSERT_TRUE(shell.ok());
    EXPECT_TRUE(shell.backend().grabbed_shortcuts().empty());
    answer = shell.invoke("get_desktop_config").json;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, answer_of("", false, std::nullopt));
  EXPECT_THAT(err, Not(HasSubstr("global shortcut")));
}

// The first case fails while parsing the text, the second when the backend refuses a valid
// shortcut. In both the window still opens, and the answer keeps the saved text with registered
// false and the bare reason.
TEST(GlobalShortcutStartup, FailuresCostOnlyTheShortcutAndAreReported) {
  struct Case {
    const char* saved;
    std::optional<std::string> grab_failure;
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"Hyper+K", std::nullopt,
       "[doravik-desktop] Invalid global shortcut 'Hyper+K': unknown modifier \"Hyper\" (use Control, Shift, Alt, "
       "Super or CommandOrControl)\n",
       "unknown modifier \"Hyper\" (use Control, Shift, Alt, Super or CommandOrControl)"},
      {"Ctrl+Alt+K", "BadAccess (key already grabbed)",
       "[doravik-desktop] Could not register global shortcut 'Ctrl+Alt+K': BadAccess (key already grabbed)\n",
       "BadAccess (key already grabbed)"},
  };
  ScopedEnv env("DORAVIK_GLOBAL_SHORTCUT", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    testing::internal::CaptureStderr();
    std::string answer;
    bool ready = false;
    {
      // The grab failure has to be set through prepare, since registration happens during start-up
      // and would already be over once the shell is built.
      Shell shell({.config = std::string(R"({"globalShortcut":")") + c.saved + R"(","serverHost":"fd00::1"})",
                   .prepare = [&](fw::headless::HeadlessBackend& b) { b.set_grab_failure(c.grab_failure); }});
      ready = shell.ok() && shell.main_window().exists;
      answer = shell.invoke("get_desktop_config").json;
      EXPECT_TRUE(shell.backend().grabbed_shortcuts().empty());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ready) << "start-up goes on";
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_EQ(answer, answer_of(c.saved, false, std::string(c.error)));
  }
}

// --- the toggle -----------------------------------------------------------------------------

TEST(GlobalShortcutToggle, HidesAFrontWindowAndBringsAnyOtherForwardWithTheFollowUp) {
  // The window is hidden only when it is known to be visible and focused. In every other case,
  // also when its state cannot be queried, a press brings it forward, so a failing query never
  // makes it vanish.
  struct Case {
    const char* situation;
    bool visible, focused, minimized, query_fails;
    bool hides;
  };
  const Case cases[] = {
      {"visible and focused", true, true, false, false, true},
      {"visible behind another application", true, false, false, false, false},
      {"minimised", true, false, true, false, false},
      {"hidden", false, false, false, false, false},
      {"queries failing", true, true, false, true, false},
  };
  Shell shell;
  ASSERT_TRUE(shell.ok());
  auto& backend = shell.backend();
  const fw::Shortcut pressed = shortcut("CommandOrControl+Shift+S");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    backend.set_window_flags("main", c.visible, c.focused, c.minimized);
    // nullopt clears the failure, so one case does not carry it into the next.
    backend.set_window_query_failure(c.query_fails ? std::optional<std::string>("no display") : std::nullopt);
    *shell.app().state<NotificationState>()->lock() = PendingFocusSession{"s-7", SessionClock::now()};
    // One shell serves all cases and its record keeps earlier scripts, so only the increase over
    // this count belongs to the present case.
    size_t before = shell_fixture::scripts_containing(shell.main_window(), "focus-session");

    // The release is sent first, while the window still has the flags of this case; after a press
    // there would be nothing left to compare with.
    backend.simulate_shortcut(pressed, fw::ShortcutState::Released);
    auto window = shell.main_window();
    EXPECT_EQ(window.visible, c.visible) << "a release does nothing";
    EXPECT_EQ(window.minimized, c.minimized);

    backend.simulate_shortcut(pressed, fw::ShortcutState::Pressed);
    // Cleared only after the press, which has to meet the failure.
    backend.set_window_query_failure(std::nullopt);
    window = shell.main_window();
    size_t followed_up = shell_fixture::scripts_containing(window, "focus-session") - before;
    // Hiding must not send the pending session to the page; bringing the window forward sends it
    // exactly once.
    if (c.hides) {
      EXPECT_FALSE(window.visible);
      EXPECT_EQ(followed_up, 0u);
    } else {
      EXPECT_TRUE(window.visible);
      EXPECT_TRUE(window.focused);
      EXPECT_FALSE(window.minimized);
      EXPECT_EQ(followed_up, 1u);
    }
  }
}

// --- the commands ---------------------------------------------------------------------------

class GlobalShortcutCommands : public testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the variable is unset before the
  // shell starts and restored after it is gone. Each test gets a new fixture and so begins with
  // Ctrl+Alt+K registered and saved.
  ScopedEnv env_{"DORAVIK_GLOBAL_SHORTCUT", std::nullopt};
  Shell shell_{{.config = kConfigWithK}};
};

TEST_F(GlobalShortcutCommands, SettingAShortcutReplacesTheOldOneAndSavesIt) {
  auto r = set_shortcut(shell_, "  Ctrl+Shift+J ");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, answer_of("Ctrl+Shift+J", true, std::nullopt));
  // A list with the new shortcut alone shows that Ctrl+Alt+K was released.
  EXPECT_EQ(shell_.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Shift+J")});
  EXPECT_EQ(saved_shortcut(shell_), "Ctrl+Shift+J");
  EXPECT_THAT(*shell_.home().read_config(), HasSubstr("fd00::1")) << "other settings are kept";
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, r.json);
}

// Choosing the active shortcut again must neither fail as already taken nor leave a second entry.
TEST_F(GlobalShortcutCommands, SettingTheRegisteredShortcutAgainRegistersItOnce) {
  auto r = set_shortcut(shell_, "Ctrl+Alt+K");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, answer_of("Ctrl+Alt+K", true, std::nullopt));
  EXPECT_EQ(shell_.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Alt+K")});
}

// Blank text is the way to switch the shortcut off, so the call succeeds. The saved "" is what
// start-up reads as no shortcut.
TEST_F(GlobalShortcutCommands, BlankTextUnregistersEverythingAndSavesTheEmptyText) {
  auto r = set_shortcut(shell_, " \t ");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, answer_of("", false, std::nullopt));
  EXPECT_TRUE(shell_.backend().grabbed_shortcuts().empty());
  EXPECT_EQ(saved_shortcut(shell_), "");
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, r.json);
}

TEST_F(GlobalShortcutCommands, AShortcutThatCannotBeSavedIsRejectedButWorksForThisRun) {
  // A plain file where the settings folder belongs: nothing can be written under it.
  std::filesystem::remove_all(shell_.home().dir() / ".vandu");
  // The folder had to be removed first, as a file cannot be opened over it. The temporary stream
  // closes at the end of this statement, so the file is in place before the command runs.
  std::ofstream(shell_.home().dir() / ".vandu") << "not a folder";
  auto r = set_shortcut(shell_, "Ctrl+Shift+J");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, fw::Json("Could not save settings to " + shell_.home().config_file().string() + ": Not a directory").dump());
  // Registering comes before saving, and a failed save does not undo it: the call is rejected, yet
  // the new shortcut is active and reported without an error.
  EXPECT_EQ(shell_.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Shift+J")});
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, answer_of("Ctrl+Shift+J", true, std::nullopt));
}

TEST_F(GlobalShortcutCommands, RefusedShortcutsAreRejectedLeaveNoneRegisteredAndKeepTheFile) {
  struct Case {
    const char* text;
    const char* trimmed;
    std::optional<std::string> grab_failure;
    const char* message;
    const char* error;
  };
  // The rejection wraps the reason in a sentence with the trimmed shortcut, while the stored state
  // keeps the bare reason. For " Ctrl+Foo " the state holds only: unknown key "Foo".
  const Case cases[] = {
      {" Ctrl+Foo ", "Ctrl+Foo", std::nullopt, "Invalid shortcut 'Ctrl+Foo': unknown key \"Foo\"",
       "unknown key \"Foo\""},
      {"Ctrl+Shift+Y", "Ctrl+Shift+Y", "BadAccess", "Could not register 'Ctrl+Shift+Y': BadAccess", "BadAccess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The previous case leaves nothing registered, so each one first restores a working shortcut;
    // otherwise the check that it is gone would prove nothing.
    ASSERT_TRUE(set_shortcut(shell_, "Ctrl+Alt+K").ok);
    shell_.backend().set_grab_failure(c.grab_failure);
    auto r = set_shortcut(shell_, c.text);
    // Has to be cleared here, or registering Ctrl+Alt+K at the start of the next case would be
    // refused as well.
    shell_.backend().set_grab_failure(std::nullopt);
    EXPECT_EQ(rejection(r), c.message);
    EXPECT_TRUE(shell_.backend().grabbed_shortcuts().empty()) << "the previous shortcut is gone too";
    EXPECT_EQ(saved_shortcut(shell_), "Ctrl+Alt+K");
    EXPECT_EQ(shell_.invoke("get_desktop_config").json, answer_of(c.trimmed, false, std::string(c.error)));
  }
}

// A value of the wrong type is turned down before the command acts, so the old shortcut stays
// active. A string that is not a valid shortcut gets further and costs the old registration.
TEST_F(GlobalShortcutCommands, UnreadableArgumentChangesNothing) {
  auto r = shell_.invoke("set_global_shortcut", fw::Json{{"shortcut", 5}});
  EXPECT_EQ(rejection(r),
            "invalid args `shortcut` for command `set_global_shortcut`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(shell_.backend().grabbed_shortcuts(), std::vector<fw::Shortcut>{shortcut("Ctrl+Alt+K")});
  EXPECT_EQ(saved_shortcut(shell_), "Ctrl+Alt+K");
}

TEST_F(GlobalShortcutCommands, ABrokenStateAnswersTheFixedRecordAndStaysUnchanged) {
  break_lock(shell_.app().state<HotkeyState>());
  // The fixed record does not reflect what is registered: Ctrl+Alt+K is still grabbed at this
  // point, but the broken state is not read for the answer.
  const std::string fixed = answer_of("CommandOrControl+Shift+S", false, std::string("Failed to read shortcut state"));
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, fixed);

  auto r = set_shortcut(shell_, "Ctrl+Shift+J");
  ASSERT_TRUE(r.ok) << r.json;
  // Registering and saving do not depend on the stored state, so the call succeeds and its answer
  // describes the new shortcut. Only later queries show the fixed record.
  EXPECT_EQ(r.json, answer_of("Ctrl+Shift+J", true, std::nullopt)) << "answered even though not stored";
  EXPECT_EQ(saved_shortcut(shell_), "Ctrl+Shift+J");
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, fixed);

  // A refused shortcut is not stored either, so its error does not replace the fixed message.
  EXPECT_FALSE(set_shortcut(shell_, "Ctrl+Nope").ok);
  EXPECT_EQ(shell_.invoke("get_desktop_config").json, fixed);
}

}  // namespace
