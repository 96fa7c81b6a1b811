// The menu-bar status line as the bootstrap thread and the Console's command set it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "context/context.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"
#include "tray/tray.hpp"

namespace {

using doravik_desktop_lib::tray::kTrayId;
using doravik_desktop_lib::tray::set_tray_status;
using doravik_desktop_lib::tray::TrayState;
using shell_fixture::Shell;

// The shell once its start-up attempt has published its last status line.
void wait_for_start_up(Shell& shell) {
  auto* state = shell.app().state<doravik_desktop_lib::server::ServerManagerState>();
  ASSERT_TRUE(shell_fixture::eventually([&] { return !state->lock()->bootstrap_running; }, std::chrono::seconds(30)));
}

TEST(TrayStatusLine, AnEmptyTitleEmptiesTheLineAndTheTooltip) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  wait_for_start_up(shell);
  set_tray_status(shell.app(), "", std::nullopt);
  auto tray = shell.backend().tray(kTrayId);
  EXPECT_EQ(tray.menu.at(0).text, "");
  EXPECT_EQ(tray.tooltip, "");
  set_tray_status(shell.app(), "", "Only the tooltip");
  EXPECT_EQ(shell.backend().tray(kTrayId).menu.at(0).text, "");
  EXPECT_EQ(shell.backend().tray(kTrayId).tooltip, "Only the tooltip");
}

TEST(TrayStatusLine, BeforeTheMenuBarItemExistsNothingChanges) {
  auto backend = std::make_shared<fw::headless::HeadlessBackend>();
  fw::Builder builder;
  builder.backend(backend).manage<TrayState>();
  auto app = builder.build(doravik_desktop_lib::context::build_app_context(doravik_desktop_lib::context::embedded_assets()));
  ASSERT_TRUE(app.ok()) << app.error();
  fw::headless::Harness harness(std::move(*app), backend);
  set_tray_status(harness.handle(), "Doravik \u2014 Checking", "tip");
  EXPECT_FALSE(backend->tray(kTrayId).exists);
  EXPECT_FALSE(harness.handle().state<TrayState>()->lock()->status_item.has_value());
}

TEST(TrayStatusLine, AnotherThreadAndThePagesCommandNeverWaitForEachOther) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  wait_for_start_up(shell);
  constexpr int kRounds = 100;
  // The other thread waits for the main thread on every change; the main thread takes the
  // TrayState lock for every command. Holding that lock across the wait would deadlock them.
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) set_tray_status(shell.app(), "thread " + std::to_string(i), std::nullopt);
  });
  for (int i = 0; i < kRounds; ++i) {
    auto r = shell.invoke("update_tray_status", {{"payload", {{"summary", "page " + std::to_string(i)}}}});
    ASSERT_TRUE(r.ok) << r.json;
  }
  if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The future's destructor would wait forever; end the run instead of hanging it.
    std::fprintf(stderr, "set_tray_status is stuck waiting for the main thread\n");
    std::abort();
  }
  set_tray_status(shell.app(), "last", "last tip");
  EXPECT_EQ(shell.backend().tray(kTrayId).menu.at(0).text, "last");
  EXPECT_EQ(shell.backend().tray(kTrayId).tooltip, "last tip");
}

}  // namespace
