// The menu-bar item: how it is built, what its four actions do, and the Console's status command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "app/app.hpp"
#include "context/context.hpp"
#include "seams_fixture.hpp"
#include "shell_fixture.hpp"
#include "tray/tray.hpp"

// Checks the tray item through the headless backend, which records the icon, tooltip, entries,
// window flags and page scripts that the assertions read back. MenuOnly builds an application
// whose setup does nothing but create the item, while the other tests start a Shell and then
// simulate menu choices or invoke the command. TrayState connects the two halves: it holds the
// status entry once the item is built, and later status changes reach the menu through it.
// Recorded state is read as a copy, so a test fetches it again after each change it wants to see.
extern const uint8_t doravik_tray_icon_png[];
extern const size_t doravik_tray_icon_png_size;

namespace {

using doravik_desktop_lib::QuitState;
using doravik_desktop_lib::tray::TrayState;
using shell_fixture::Shell;
using testing::HasSubstr;

constexpr const char* kTray = "doravik-tray";

// Registered manages a TrayState, Missing leaves it out, and Broken manages one but lets an
// exception escape while its lock is held. The tests expect the last two to behave alike.
enum class StateSetup { Registered, Missing, Broken };

// An application whose start-up does nothing but build the menu-bar item, so its start texts are
// seen before any server status replaces them.
class MenuOnly {
 public:
  explicit MenuOnly(StateSetup setup) {
    fw::Builder builder;
    builder.backend(backend_);
    // Broken needs the state registered as well, since the setup hook below locks it.
    if (setup != StateSetup::Missing) builder.manage<TrayState>();
    // The enum is captured by value, so the hook does not depend on the constructor's parameter
    // still being alive when it runs.
    builder.setup([setup](fw::AppHandle& app) {
      if (setup == StateSetup::Broken) {
        try {
          auto lock = app.state<TrayState>()->lock();
          // The guard lives inside the try block, so it is destroyed while the exception is
          // unwinding. Catching within the guard's own scope would release the lock normally and
          // leave nothing broken.
          throw std::runtime_error("left while held");
        } catch (const std::runtime_error&) {
        }
      }
      doravik_desktop_lib::tray::build_menu_bar_item(app);
      return fw::Status();
    });
    auto app = builder.build(doravik_desktop_lib::context::build_app_context(
        doravik_desktop_lib::context::embedded_assets()));
    // A failed build records a test failure and leaves harness_ null. Tests must therefore assert
    // ok() before calling app(), which dereferences it.
    if (!app) {
      ADD_FAILURE() << app.error();
      return;
    }
    // The harness gets the same backend object the builder was given, so backend() shows what this
    // application did.
    harness_ = std::make_unique<fw::headless::Harness>(std::move(*app), backend_);
  }
  bool ok() const { return harness_ != nullptr; }
  fw::headless::HeadlessBackend& backend() { return *backend_; }
  fw::AppHandle app() { return harness_->handle(); }

 private:
  // Declared before harness_, so it exists when the constructor body runs and is released after
  // the harness on destruction.
  std::shared_ptr<fw::headless::HeadlessBackend> backend_ = std::make_shared<fw::headless::HeadlessBackend>();
  std::unique_ptr<fw::headless::Harness> harness_;
};

TEST(TrayMenu, ItemCarriesTheTemplateIconTooltipAndSevenEntriesInOrder) {
  MenuOnly shell(StateSetup::Registered);
  ASSERT_TRUE(shell.ok());
  // This is a copy of what the backend recorded at this moment. The last check of the test asks
  // again for that reason.
  auto tray = shell.backend().tray(kTray);
  ASSERT_TRUE(tray.exists);
  EXPECT_EQ(tray.tooltip, "Doravik — Local AI CLI Console");
  EXPECT_FALSE(tray.title.has_value());
  EXPECT_TRUE(tray.has_icon);
  EXPECT_TRUE(tray.icon_is_template);
  EXPECT_EQ(tray.icon_width, 44u);
  EXPECT_EQ(tray.icon_height, 44u);
  // Indicator hosts find the mark by the identifier's symbolic name and recolour it.
  EXPECT_EQ(tray.themed_icon_name, "dev.doravik.desktop-symbolic");
  EXPECT_GT(tray.themed_icon_svg_size, 0u);
  EXPECT_TRUE(tray.menu_on_left_click);

  // One expected menu row. For a separator only the flag is compared, so the empty id and text in
  // those rows carry no expectation.
  struct Entry {
    const char* id;
    const char* text;
    bool separator, enabled;
    std::optional<std::string> accelerator;
  };
  const Entry expected[] = {
      {"status", "Doravik — Starting…", false, false, std::nullopt},
      {"", "", true, true, std::nullopt},
      {"show", "Show Doravik", false, true, std::nullopt},
      {"open_console", "Open Console", false, true, std::nullopt},
      {"check_updates", "Check for Updates", false, true, std::nullopt},
      {"", "", true, true, std::nullopt},
      {"quit", "Quit", false, true, "CmdOrCtrl+Q"},
  };
  // Has to be an ASSERT: the loop runs over the actual menu but also indexes `expected`, and a
  // longer menu would read past the array.
  ASSERT_EQ(tray.menu.size(), std::size(expected));
  for (size_t i = 0; i < tray.menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tray.menu[i].separator, expected[i].separator);
    if (expected[i].separator) continue;
    EXPECT_EQ(tray.menu[i].id, expected[i].id);
    EXPECT_EQ(tray.menu[i].text, expected[i].text);
    // Only the status row expects false; it is there to be read, not chosen.
    EXPECT_EQ(tray.menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(tray.menu[i].accelerator, expected[i].accelerator);
  }

  // The stored status line is the menu's own item.
  doravik_desktop_lib::tray::set_tray_status(shell.app(), "Doravik — Checking", std::nullopt);
  EXPECT_EQ(shell.backend().tray(kTray).menu[0].text, "Doravik — Checking");
}

TEST(TrayMenu, WithoutAUsableTrayStateTheItemIsBuiltAndOnlyTheTooltipFollows) {
  // Both setups must give the same result: the item is created, but its status entry cannot be
  // reached afterwards.
  for (StateSetup setup : {StateSetup::Missing, StateSetup::Broken}) {
    SCOPED_TRACE(setup == StateSetup::Missing ? "missing" : "broken");
    MenuOnly shell(setup);
    ASSERT_TRUE(shell.ok());
    ASSERT_TRUE(shell.backend().tray(kTray).exists);
    // With no tooltip passed, the title is used for it, which is why the tooltip below is expected
    // to show the title's text.
    doravik_desktop_lib::tray::set_tray_status(shell.app(), "Doravik — Checking", std::nullopt);
    auto tray = shell.backend().tray(kTray);
    // The entry keeps the text it was built with, because the update finds no usable stored item.
    // The tooltip does not depend on that state.
    EXPECT_EQ(tray.menu[0].text, "Doravik — Starting…");
    EXPECT_EQ(tray.tooltip, "Doravik — Checking");
  }
}

TEST(TrayMenu, IconIsABlackTemplateDrawnOnlyByAlpha) {
  auto image = fw::Image::from_png(doravik_tray_icon_png, doravik_tray_icon_png_size);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 44u);
  ASSERT_EQ(image->height, 44u);
  size_t drawn = 0, clear = 0;
  // Four bytes per pixel in the order red, green, blue, alpha, so i = 8 is pixel 2.
  for (size_t i = 0; i < image->rgba.size(); i += 4) {
    // The OR of the three colour bytes is zero only when each of them is zero.
    ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4 << " is not black";
    // Each comparison adds 0 or 1. Partly transparent pixels, alpha 1 to 254, count in neither
    // total, so smoothed edges are allowed.
    drawn += image->rgba[i + 3] == 255;
    clear += image->rgba[i + 3] == 0;
  }
  EXPECT_GT(drawn, 100u);
  // 44 * 44 / 2 is 968, so more than half of the 1936 pixels must be fully transparent. A filled
  // square would fail here.
  EXPECT_GT(clear, 44u * 44u / 2);
  // 8-bit RGBA, not interlaced: the form template images are expected in.
  ASSERT_GT(doravik_tray_icon_png_size, 29u);
  // A PNG begins with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
  // so its data starts at 16. Width and height take 16 to 23, which puts bit depth at 24, colour
  // type at 25 and interlacing at 28.
  EXPECT_EQ(doravik_tray_icon_png[24], 8);
  EXPECT_EQ(doravik_tray_icon_png[25], 6);
  EXPECT_EQ(doravik_tray_icon_png[28], 0);
}

TEST(TrayMenu, FailedItemIsReportedAndTheStatusLineStillFollowsTheConsole) {
  // Capturing starts before the shell exists, because the error is written while the shell starts.
  testing::internal::CaptureStderr();
  // Declared outside the block so the value outlives the shell. It stays empty if no status entry
  // was stored, and the final comparison then fails.
  std::optional<std::string> status_text;
  {
    // The failure is set through the prepare hook because the item is built during start-up; once
    // the constructor has returned it would be too late.
    Shell shell({.prepare = [](fw::headless::HeadlessBackend& b) { b.set_tray_failure("no status notifier host"); }});
    ASSERT_TRUE(shell.ok());
    EXPECT_FALSE(shell.backend().tray(kTray).exists);
    auto r = shell.invoke("update_tray_status", fw::Json{{"payload", {{"summary", "All good"}}}});
    EXPECT_TRUE(r.ok) << r.json;
    auto lock = shell.app().state<TrayState>()->lock();
    // The backend has no item to inspect here, so the text is read from the stored entry itself.
    if (lock->status_item) status_text = (*lock->status_item)->text();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[doravik-desktop] Menu bar tray setup error: no status notifier host\n"));
  EXPECT_EQ(status_text, "All good");
}

// --- the four actions -----------------------------------------------------------------------

TEST(TrayMenu, ShowAndOpenConsoleBringTheWindowForwardAndOpenConsoleTellsThePage) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  const std::string open_console =
      R"(window.dispatchEvent(new CustomEvent("doravik:desktop-event", { detail: {"type":"open-console"} }));)";
  for (const char* id : {"show", "open_console"}) {
    SCOPED_TRACE(id);
    // The flags are visible, focused and minimized, in that order. Resetting them in each round
    // keeps the second choice from passing on what the first one did.
    shell.backend().set_window_flags("main", false, false, true);
    shell.backend().simulate_menu_choice(kTray, id);
    auto window = shell.main_window();
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    EXPECT_FALSE(window.minimized);
  }
  // Counted after both choices: a total of one shows that "open_console" sends the event and
  // "show" does not.
  EXPECT_EQ(shell_fixture::scripts_containing(shell.main_window(), open_console), 1u);

  shell.backend().set_window_flags("main", false, false, false);
  shell.backend().simulate_menu_choice(kTray, "Show");
  EXPECT_FALSE(shell.main_window().visible) << "identifiers are matched exactly";
}

TEST(TrayMenu, EachCheckForUpdatesStartsItsOwnAnnouncedCheck) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  shell.backend().simulate_menu_choice(kTray, "check_updates");
  shell.backend().simulate_menu_choice(kTray, "check_updates");
  // The checks finish after the menu choices have returned, so the count is polled. Had the second
  // choice been merged into the first, it would stay at one.
  EXPECT_TRUE(shell_fixture::eventually(
      [&] { return shell_fixture::scripts_containing(shell.main_window(), "\"update-status\"") >= 2; }));
}

TEST(TrayMenu, QuitStopsAServerThatIgnoresTermBeforeExitingWithCodeZero) {
  pid_t pid = -1;
  // Filled in by the hook and compared once the shell is gone. If the exit event never came they
  // would stay empty, and both comparisons would fail.
  std::optional<bool> quit_flag_at_exit, child_alive_at_exit;
  auto clock = std::make_shared<seams_fixture::TestClock>();
  {
    // The hook captures by reference, so it sees the child's pid although that is assigned only
    // after the shell has started.
    shell_fixture::Options options{.hook = [&](fw::AppHandle& app, const fw::RunEvent& ev) {
      if (ev.kind != fw::RunEventKind::ExitRequested) return;
      quit_flag_at_exit = app.state<QuitState>()->quit_requested.load();
      child_alive_at_exit = shell_fixture::process_exists(pid);
    }};
    options.supervision.clock = clock;
    Shell shell(std::move(options));
    ASSERT_TRUE(shell.ok());
    // An ignored signal stays ignored across exec, so the sleep ignores TERM too and the stop has
    // to go past its grace period.
    pid = shell_fixture::hold_server_child(shell.app(), "trap '' TERM; exec sleep 30");
    ASSERT_GT(pid, 0);

    // The stop's grace period passes on the shell's clock.
    std::thread grace = seams_fixture::advance_once_waited(clock, std::chrono::seconds(3));
    // The helper thread is started before this choice because the stop waits on the test clock,
    // which does not advance by itself.
    shell.backend().simulate_menu_choice(kTray, "quit");
    grace.join();
    // The run has to end through the quit choice before stop() is asked for the exit code.
    ASSERT_TRUE(shell.backend().wait_stopped());
    EXPECT_EQ(shell.harness().stop(), 0);
  }
  EXPECT_EQ(quit_flag_at_exit, true);
  EXPECT_EQ(child_alive_at_exit, false) << "the server has ended (and been reaped) before the exit begins";
  shell_fixture::reap(pid);
}

// --- update_tray_status ---------------------------------------------------------------------

TEST(TrayStatusCommand, ChoosesTheStatusLineAndTooltipFromThePayload) {
  // The title is the trimmed summary if any text is left, then the attention text, then a non-zero
  // session count, then the running line. The tooltip is its own trimmed text, or else the title.
  // So a blank summary with attention set and 3 sessions gives "Action needed", not "3 active
  // sessions".
  struct Case {
    fw::Json payload;
    const char* title;
    const char* tooltip;
  };
  // Null counts as absent, unknown members are ignored, and Unicode spaces are trimmed like
  // ordinary ones. An array is read by position as summary, tooltip, activeSessions,
  // attentionNeeded: ["", "Tip", 1, false] gives "1 active session" with the tooltip "Tip".
  const Case cases[] = {
      {{{"summary", "  Busy  "}}, "Busy", "Busy"},
      {{{"summary", "\u2003Wide\u00a0"}}, "Wide", "Wide"},
      {{{"summary", " "}, {"attentionNeeded", true}, {"activeSessions", 3}}, "Doravik — Action needed",
       "Doravik — Action needed"},
      {{{"summary", ""}, {"activeSessions", 1}}, "Doravik — 1 active session", "Doravik — 1 active session"},
      {{{"summary", ""}, {"activeSessions", 2}}, "Doravik — 2 active sessions", "Doravik — 2 active sessions"},
      {{{"summary", ""}, {"activeSessions", 12}}, "Doravik — 12 active sessions", "Doravik — 12 active sessions"},
      {{{"summary", ""}, {"activeSessions", 4294967295u}}, "Doravik — 4294967295 active sessions",
       "Doravik — 4294967295 active sessions"},
      {{{"summary", ""}, {"activeSessions", 0}, {"attentionNeeded", false}}, "Doravik — Running (127.0.0.1:4141)",
       "Doravik — Running (127.0.0.1:4141)"},
      {{{"summary", ""}, {"activeSessions", nullptr}, {"attentionNeeded", nullptr}},
       "Doravik — Running (127.0.0.1:4141)", "Doravik — Running (127.0.0.1:4141)"},
      {{{"summary", "Ready"}, {"tooltip", "   "}}, "Ready", "Ready"},
      {{{"summary", "Ready"}, {"tooltip", " 2 sessions running "}}, "Ready", "2 sessions running"},
      {{{"summary", "Ready"}, {"tooltip", nullptr}}, "Ready", "Ready"},
      {{{"summary", "Extra"}, {"theme", {{"dark", true}}}}, "Extra", "Extra"},
      {fw::Json::array({"Word", nullptr, nullptr, nullptr}), "Word", "Word"},
      {fw::Json::array({"", "Tip", 1, false}), "Doravik — 1 active session", "Tip"},
  };
  Shell shell;
  ASSERT_TRUE(shell.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto r = shell.invoke("update_tray_status", fw::Json{{"payload", c.payload}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    auto tray = shell.backend().tray(kTray);
    ASSERT_FALSE(tray.menu.empty());
    EXPECT_EQ(tray.menu[0].text, c.title);
    EXPECT_EQ(tray.tooltip, c.tooltip);
  }
}

TEST(TrayStatusCommand, RejectsUnreadablePayloadsAndLeavesTheTextsAlone) {
  struct Case {
    fw::Json args;
    const char* reason;
  };
  // The session count must fit 32 unsigned bits: 4294967295 is accepted in the test above, and
  // 4294967296 is refused here. Array elements are checked in order before the length is, so [5]
  // is reported for its first element's type, while three valid elements are reported as length 3.
  const Case cases[] = {
      {fw::Json::object(), "command update_tray_status missing required key payload"},
      {{{"payload", nullptr}}, "invalid type: null, expected struct TrayStatusPayload"},
      {{{"payload", "Busy"}}, "invalid type: string \"Busy\", expected struct TrayStatusPayload"},
      {{{"payload", 7}}, "invalid type: integer `7`, expected struct TrayStatusPayload"},
      {{{"payload", fw::Json::object()}}, "missing field `summary`"},
      {{{"payload", {{"tooltip", "t"}, {"activeSessions", 2}}}}, "missing field `summary`"},
      {{{"payload", {{"summary", 5}}}}, "invalid type: integer `5`, expected a string"},
      {{{"payload", {{"summary", "x"}, {"tooltip", false}}}}, "invalid type: boolean `false`, expected a string"},
      {{{"payload", {{"summary", "x"}, {"activeSessions", -1}}}}, "invalid value: integer `-1`, expected u32"},
      {{{"payload", {{"summary", "x"}, {"activeSessions", 1.5}}}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"payload", {{"summary", "x"}, {"activeSessions", 4294967296}}}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"payload", {{"summary", "x"}, {"activeSessions", "3"}}}}, "invalid type: string \"3\", expected u32"},
      {{{"payload", {{"summary", "x"}, {"attentionNeeded", "yes"}}}},
       "invalid type: string \"yes\", expected a boolean"},
      {{{"payload", fw::Json::array()}}, "invalid length 0, expected struct TrayStatusPayload with 4 elements"},
      {{{"payload", fw::Json::array({"a", nullptr, nullptr})}},
       "invalid length 3, expected struct TrayStatusPayload with 4 elements"},
      {{{"payload", fw::Json::array({"a", nullptr, nullptr, nullptr, nullptr})}},
       "invalid length 5, expected fewer elements in array"},
      {{{"payload", fw::Json::array({5})}}, "invalid type: integer `5`, expected a string"},
  };
  Shell shell;
  ASSERT_TRUE(shell.ok());
  // Sets known texts first, so that a rejected payload which still changed one of them would show.
  ASSERT_TRUE(shell.invoke("update_tray_status", fw::Json{{"payload", {{"summary", "Before"}, {"tooltip", "Tip"}}}}).ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = shell.invoke("update_tray_status", c.args);
    ASSERT_FALSE(r.ok);
    // The error arrives as a JSON string. Parsing it first removes the escaping, so reasons that
    // contain quotes can be compared as plain text.
    EXPECT_EQ(fw::Json::parse(r.json), std::string("invalid args `payload` for command `update_tray_status`: ") + c.reason);
    auto tray = shell.backend().tray(kTray);
    EXPECT_EQ(tray.menu[0].text, "Before");
    EXPECT_EQ(tray.tooltip, "Tip");
  }
}

}  // namespace
