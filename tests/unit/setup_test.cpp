// The start-up hook: which endpoint the first bootstrap is for (the environment's port, or the one
// saved in the settings file), and that a failing optional piece leaves the rest standing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/setup.hpp"
#include "context/context.hpp"
#include "framework/headless.hpp"
#include "hotkey/hotkey.hpp"
#include "notify/notify.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"
#include "supervision_fixture.hpp"
#include "tray/tray.hpp"

namespace {

using doravik_desktop_lib::server::ServerManagerState;
using doravik_desktop_lib::server::ServerStatusPayload;
using shell_fixture::ScopedEnv;
using shell_fixture::Shell;
using supervision_fixture::health_body;
using supervision_fixture::http_answer;
using supervision_fixture::ScriptedServer;

// Starts the application on the headless backend and checks the server record the start-up hook
// leaves behind. Two tests go through the Shell fixture, whose constructor returns once the first
// bootstrap has ended, so the record can be read straight away. The third assembles the builder by
// hand to break two optional pieces, and therefore polls for the result itself. The record is
// copied out while the state's lock is held, so later assertions work on one consistent snapshot.
ServerStatusPayload record_of(Shell& shell) {
  return shell.app().state<ServerManagerState>()->lock()->server_status;
}

TEST(StartupHook, TheEnvironmentPortOrTheSavedEndpointDecidesWhereTheFirstAttemptLooks) {
  // A healthy server on a port of its own, so each attempt ends at once on the endpoint it chose.
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", health_body()));
  // The port is known only once the server exists, so its text is spliced into the environment
  // values and JSON of the rows below.
  const std::string p = std::to_string(server.port());
  struct Case {
    const char* name;
    // nullopt unsets the variable for the row, so a value from the surrounding shell cannot decide
    // the result.
    std::optional<std::string> doravik_port, port;
    // nullopt writes no desktop.json at all, which is a different case from a file that lacks a
    // field.
    std::optional<std::string> config;
    std::string host;
    uint16_t expected_port;
  };
  const Case cases[] = {
      {"DORAVIK_PORT wins over a saved host", p, std::nullopt, R"({"serverHost":"192.168.1.20"})", "127.0.0.1",
       server.port()},
      {"PORT wins over a saved host", std::nullopt, p, R"({"serverHost":"192.168.1.20","serverPort":9})", "127.0.0.1",
       server.port()},
      {"an unusable DORAVIK_PORT lets the saved endpoint apply", "not-a-port", std::nullopt,
       R"({"serverHost":"LocalHost","serverPort":)" + p + "}", "localhost", server.port()},
      {"a blank saved host with a saved port", std::nullopt, std::nullopt,
       R"({"serverHost":"   ","serverPort":)" + p + "}", "127.0.0.1", server.port()},
      {"a port inside the saved host wins", std::nullopt, std::nullopt,
       R"({"serverHost":"localhost:)" + p + R"(","serverPort":9})", "localhost", server.port()},
      {"a saved port of 0 and no host", std::nullopt, std::nullopt, R"({"serverPort":0})", "127.0.0.1", 4141},
      {"no settings file", std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 4141},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before the Shell is built, because start-up reads them, and are
    // restored after it is destroyed, as locals go in reverse order.
    ScopedEnv doravik_port("DORAVIK_PORT", c.doravik_port);
    ScopedEnv port("PORT", c.port);
    shell_fixture::Options options;
    options.config = c.config;
    Shell shell(options);
    ASSERT_TRUE(shell.ok());
    auto record = record_of(shell);
    EXPECT_EQ(record.host, c.host);
    EXPECT_EQ(record.port, c.expected_port);
    EXPECT_EQ(record.url, doravik_desktop_lib::server::format_server_url(c.host, c.expected_port));
    // The rows that end on 4141 leave the state unchecked: it depends on what happens to listen
    // there on the machine running the test.
    if (c.expected_port == server.port()) {
      EXPECT_EQ(record.state, "ready");
    }
  }
}

TEST(StartupHook, ARefusedSavedHostIsIgnoredQuietlyAndKeptInTheFile) {
  const std::string saved = R"({"globalShortcut":"CommandOrControl+Shift+S","serverHost":"example.com"})";
  shell_fixture::Options options;
  options.config = saved;
  // Start-up runs inside the Shell constructor, so the capture has to open before it. It is closed
  // again before the first ASSERT, which could otherwise leave the test with stderr still
  // captured.
  testing::internal::CaptureStderr();
  Shell shell(options);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shell.ok());
  auto record = record_of(shell);
  EXPECT_EQ(record.host, "127.0.0.1");
  EXPECT_EQ(record.port, 4141);
  // Only the refused host's name is banned from the output; other start-up messages may appear.
  EXPECT_EQ(err.find("example.com"), std::string::npos) << err;
  // The whole text is compared, so dropping the host, reformatting the JSON or losing the shortcut
  // would each fail.
  EXPECT_EQ(shell.home().read_config(), saved);
}

TEST(StartupHook, FailingOptionalPiecesLeaveTheRestOfStartUp) {
  using namespace doravik_desktop_lib;
  TempHome home;
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", health_body()));
  ScopedEnv port("DORAVIK_PORT", std::to_string(server.port()));

  // The shell's own assembly, with a configuration that lacks the updater section and a backend
  // that cannot show a menu-bar item.
  auto backend = std::make_shared<fw::headless::HeadlessBackend>();
  backend->set_state_dir(home.dir() / "state");
  // This text returns word for word in the tray message expected below.
  backend->set_tray_failure("no menu bar here");
  auto context = context::build_app_context(context::embedded_assets());
  context.config.plugins.erase("updater");
  fw::Builder builder;
  // Tests and handlers look up managed state by its type. The server record starts on the scripted
  // server's port, the same one DORAVIK_PORT names.
  builder.backend(backend)
      .plugin(fw::NotificationPlugin{})
      .plugin(fw::GlobalShortcutPlugin{&hotkey::handle_global_shortcut})
      .manage<QuitState>()
      .manage<server::ServerManagerState>(server::initial_server_manager(server.port()))
      .manage<hotkey::HotkeyState>()
      .manage<notify::NotificationState>()
      .manage<tray::TrayState>()
      .setup(&setup_app);
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.ok()) << app.error();

  testing::internal::CaptureStderr();
  auto harness = std::make_unique<fw::headless::Harness>(std::move(*app), backend, &handle_run_event);
  auto handle = harness->handle();
  auto* state = handle.state<server::ServerManagerState>();
  // The bootstrap works on its own thread. Each poll takes the lock afresh and lets go of it, so
  // the bootstrap can write its result in between.
  EXPECT_TRUE(shell_fixture::eventually([&] { return state->lock()->server_status.state == "ready"; }));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[doravik-desktop] Updater plugin skipped: missing configuration of the updater plugin\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[doravik-desktop] Menu bar tray setup error: no menu bar here\n"), std::string::npos) << err;
  EXPECT_FALSE(backend->tray(tray::kTrayId).exists);
  // The shortcut must be registered both in the shell's own state and with the backend, although
  // the updater and the tray failed.
  EXPECT_TRUE(handle.state<hotkey::HotkeyState>()->lock()->shortcut_registered);
  EXPECT_EQ(backend->grabbed_shortcuts().size(), 1u);
  // The message shows that the running server was found, not that a new one was launched.
  EXPECT_EQ(state->lock()->server_status.message, "Connected to running Doravik server");
  // The application ends here, after the last read through the handle and while the home, the
  // server and the variable still exist.
  harness.reset();
}

}  // namespace
