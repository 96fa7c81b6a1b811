// The update check and the update install of the shell, on the headless backend, against a local
// HTTPS feed with releases signed at test time.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatch.hpp"
#include "context/context.hpp"
#include "framework/headless.hpp"
#include "notify/notify.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"
#include "supervision_fixture.hpp"
#include "update_fixture.hpp"
#include "updater/update.hpp"

namespace {

using namespace update_fixture;
using doravik_desktop_lib::updater::UpdateStatusPayload;
using fw::Json;



// The updater entry of a test configuration: this feed, this key, the test CA.
Json updater_entry(const std::string& endpoint, Json pubkey, const std::optional<fs::path>& install_dir = {}) {
  // The feed's certificate is signed by the test authority, so the updater has to be given that
  // authority's file.
  Json entry = {{"endpoints", {endpoint}}, {"caFile", TestPki::get().ca_file().string()}};
  // A discarded value leaves the member out altogether, while nullptr writes an explicit JSON
  // null. The key tests need both.
  if (!pubkey.is_discarded()) entry["pubkey"] = std::move(pubkey);
  if (install_dir) entry["installDir"] = install_dir->string();
  return entry;
}

// The shell's update flow on the headless backend. The start-up hook only registers the updater
// plugin (or leaves it out), so no start-up check runs unless a test starts it.
class UpdateApp {
 public:
  // updater nullopt: the built-in configuration as it is. limits: the updater's time limits
  // instead of the shell's own.
  explicit UpdateApp(std::optional<Json> updater, bool register_plugin = true,
                     std::optional<doravik_desktop_lib::updater::UpdateTimeLimits> limits = std::nullopt) {
    // Set before the application is built, so its state goes to a directory that is removed with
    // this object.
    backend_->set_state_dir(state_.path());
    fw::Context ctx = doravik_desktop_lib::context::build_app_context(doravik_desktop_lib::context::embedded_assets());
    // Replaces the whole updater entry. With nullopt the one from the embedded configuration
    // stays.
    if (updater) ctx.config.plugins["updater"] = *updater;
    fw::Builder builder;
    builder.backend(backend_)
        .plugin(fw::NotificationPlugin{})
        .manage<doravik_desktop_lib::server::ServerManagerState>(doravik_desktop_lib::server::initial_server_manager(4141))
        .manage<doravik_desktop_lib::notify::NotificationState>();
    // Managed only on request; otherwise the update flow uses its own limits.
    if (limits) builder.manage<doravik_desktop_lib::updater::UpdateTimeLimits>(*limits);
    builder.invoke_handler(&doravik_desktop_lib::dispatch_command)
        .setup([register_plugin](fw::AppHandle& app) {
          // A failed registration is recorded as a test failure, yet the setup still reports
          // success so that the application comes up.
          if (register_plugin)
            if (auto added = app.add_updater_plugin(); !added) ADD_FAILURE() << added.error();
          return fw::Status{};
        });
    auto app = builder.build(std::move(ctx));
    if (!app) {
      ADD_FAILURE() << app.error();
      return;
    }
    // Stays null when the build failed, and the accessors that use it must not be called then.
    harness_ = std::make_unique<fw::headless::Harness>(std::move(*app), backend_);
    // Starts in the background because an available update is not notified while the window is in
    // front. Tests that want the other case call set_foreground(true).
    set_foreground(false);
  }

  fw::AppHandle app() { return harness_->handle(); }
  fw::headless::HeadlessBackend& backend() { return *backend_; }
  void set_foreground(bool yes) { backend_->set_window_flags("main", yes, yes, false); }

  // Returns at once with the pending answer. Use this instead of invoke() when the command may
  // never answer, as with a successful install.
  std::future<fw::headless::InvokeResult> call(const std::string& command, Json args = Json::object()) {
    return backend_->invoke("main", command, std::move(args));
  }
  fw::headless::InvokeResult invoke(const std::string& command, Json args = Json::object()) {
    auto answer = call(command, std::move(args));
    // Bounded wait: an unanswered command becomes a test failure and an empty result instead of a
    // hanging run.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return answer.get();
  }

  // The update-status events raised in the main window's page so far.
  std::vector<std::string> events() {
    backend_->on_main([] {});  // scripts are handed over through the main thread
    std::vector<std::string> out;
    // Other scripts run in the page are skipped, so tests can compare the complete list of events
    // exactly.
    for (const auto& s : backend_->window("main").scripts)
      if (s.find("doravik:desktop-event") != std::string::npos) out.push_back(s);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : backend_->notifications()) out.emplace_back(n.title, n.body);
    return out;
  }

 private:
  // Declared first and so destroyed last: the directory is removed after the harness and this
  // object's hold on the backend are gone.
  TempDir state_{"doravik-update-state-"};
  std::shared_ptr<fw::headless::HeadlessBackend> backend_ = std::make_shared<fw::headless::HeadlessBackend>();
  std::unique_ptr<fw::headless::Harness> harness_;
};

std::string event_script(const std::string& status, const std::optional<std::string>& available,
                         const std::string& message) {
  // The expected text is put together by hand with its keys in alphabetical order, the order the
  // JSON library dumps them in. The message is inserted unescaped, so it must not contain quotes
  // or control characters.
  std::string avail = available ? "\"" + *available + "\"" : "null";
  return "window.dispatchEvent(new CustomEvent(\"doravik:desktop-event\", { detail: {\"availableVersion\":" + avail +
         ",\"currentVersion\":\"1.2.2\",\"message\":\"" + message + "\",\"status\":\"" + status +
         "\",\"type\":\"update-status\"} }));";
}

std::string answer(const std::string& status, const std::string& message,
                   const std::optional<std::string>& available = std::nullopt) {
  // Here the keys keep the payload's own order, status first, and there is no "type" member. As in
  // event_script, the message is not escaped.
  return "{\"status\":\"" + status + "\",\"currentVersion\":\"1.2.2\",\"availableVersion\":" +
         (available ? "\"" + *available + "\"" : std::string("null")) + ",\"message\":\"" + message + "\"}";
}

const char* kUnconfigured = "Auto-updates are not configured for this local build.";
// Stands for a missing `pubkey` member.
const Json kNoKey(Json::value_t::discarded);

std::pair<std::string, std::string> note(const std::string& body) { return {"Doravik Updates", body}; }

// A feed offering a release of `version`, its archive signed by the release key.
class Feed {
 public:
  explicit Feed(const std::string& version, std::function<void(std::string&)> change_signature = {}) {
    // The order matters: the archive has to be on disk before it can be signed, and the manifest
    // carries the signature, so it is written last.
    write_tar_gz(server_.file("app.tar.gz"), release_entries(version));
    std::string signature = release_key().sign(server_.file("app.tar.gz"));
    // Alters only the signature text. The archive stays as signed, so a change here makes the two
    // disagree.
    if (change_signature) change_signature(signature);
    // The release is listed under this machine's platform key, the one the updater will look up.
    server_.put("latest.json",
                Json{{"version", version},
                     {"platforms", {{platform(), {{"url", server_.url("app.tar.gz")}, {"signature", signature}}}}}}
                    .dump());
  }
  std::string url() const { return server_.url("latest.json"); }

 private:
  // Owns the served files and the server process, so a Feed has to outlive the checks made against
  // it. The tests declare it before the shell.
  HttpsFileServer server_;
};

// ------------------------------------------------------------------------------------ records

TEST(UpdateStatus, BothFormsWriteTheirKeysInTheirOwnOrder) {
  UpdateStatusPayload available{"available", "1.2.2", "1.3.0-rc.1", "Doravik v1.3.0-rc.1 is available."};
  EXPECT_EQ(doravik_desktop_lib::updater::serialize_update_status(available),
            answer("available", "Doravik v1.3.0-rc.1 is available.", "1.3.0-rc.1"));
  EXPECT_EQ(available.to_event_detail().dump(),
            R"({"availableVersion":"1.3.0-rc.1","currentVersion":"1.2.2","message":"Doravik v1.3.0-rc.1 is available.","status":"available","type":"update-status"})");
  // The quotes and the line break in this message must come out escaped, which is why the expected
  // text is a raw literal and not built with answer().
  UpdateStatusPayload quoted{"unavailable", "1.2.2", std::nullopt, "Updater unavailable: \"x\"\n"};
  EXPECT_EQ(doravik_desktop_lib::updater::serialize_update_status(quoted),
            R"({"status":"unavailable","currentVersion":"1.2.2","availableVersion":null,"message":"Updater unavailable: \"x\"\n"})");
  EXPECT_TRUE(quoted.to_event_detail()["availableVersion"].is_null());
}

// ------------------------------------------------------------------------------------- check

TEST(UpdateCheck, WithoutAUsableKeyNothingIsAskedAndOnlyAnAskingCallerHearsOfIt) {
  // Its port is the endpoint in the rows that name one. It is there only so that a request, if one
  // were made, would be noticed.
  supervision_fixture::ScriptedServer feed("");
  std::string endpoint = "https://127.0.0.1:" + std::to_string(feed.port()) + "/latest.json";
  struct Case {
    const char* name;
    std::optional<Json> entry;
  } cases[] = {
      {"the built-in configuration", std::nullopt},
      {"an empty key", updater_entry(endpoint, "")},
      {"a key of white space", updater_entry(endpoint, " \t\u3000 ")},
      {"no key", updater_entry(endpoint, kNoKey)},
      {"a number", updater_entry(endpoint, 5)},
      {"null", updater_entry(endpoint, nullptr)},
      {"the placeholder", updater_entry(endpoint, "REPLACE_WITH_RELEASE_KEY")},
      {"the placeholder after white space", updater_entry(endpoint, "  REPLACE_WITH_")},
      {"an entry that is no object", Json::array({endpoint})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration the plugin cannot read is refused at registration, as at start-up.
    bool readable = !c.entry || fw::UpdaterSettings::from_json(*c.entry).ok();
    // Without the plugin the answer below is still "unconfigured", so the key is looked at before
    // the updater is set up.
    UpdateApp shell(c.entry, readable);
    EXPECT_EQ(doravik_desktop_lib::updater::updater_pubkey_configured(shell.app()), std::nullopt);

    EXPECT_EQ(shell.invoke("check_for_updates").json, answer("unconfigured", kUnconfigured));
    doravik_desktop_lib::updater::startup_update_check(shell.app());
    // Checked before the tray check runs, because events accumulate over the life of the shell.
    EXPECT_EQ(shell.events(), std::vector<std::string>{});
    EXPECT_TRUE(shell.notifications().empty());

    auto installed = shell.invoke("install_desktop_update");
    // A missing key is a status, not an error, so the install call resolves. Set-up and download
    // failures reject it instead.
    EXPECT_TRUE(installed.ok);
    EXPECT_EQ(installed.json, answer("unconfigured", kUnconfigured));

    // Choosing the menu entry counts as asking, so the same result is now raised as an event and
    // as a notification.
    doravik_desktop_lib::updater::tray_update_check(shell.app());
    EXPECT_EQ(shell.events(), std::vector<std::string>{event_script("unconfigured", std::nullopt, kUnconfigured)});
    EXPECT_EQ(shell.notifications(), std::vector{note(kUnconfigured)});
  }
  // Covers all the rows together: none of the three kinds of check, nor the install, reached the
  // network.
  EXPECT_TRUE(feed.requests().empty());
}

TEST(UpdateCheck, TheKeyIsTrimmedAndOnlyTheExactPlaceholderIsRefused) {
  const std::string key = release_key().public_line();
  // The placeholder is matched with its case and its trailing underscore: "replace_with_key" and
  // "REPLACE_WITH" both pass as keys.
  struct Case {
    std::string configured;
    std::string taken;
  } cases[] = {{"  " + key + "\n", key}, {"replace_with_key", "replace_with_key"}, {"REPLACE_WITH", "REPLACE_WITH"}};
  for (const auto& c : cases) {
    // Only the configured key is read in this loop, so the endpoint does not need to answer.
    UpdateApp shell(updater_entry("https://127.0.0.1:1/latest.json", c.configured));
    EXPECT_EQ(doravik_desktop_lib::updater::updater_pubkey_configured(shell.app()), c.taken);
  }
  // A text that counts as a key but is none fails at set-up, with the updater's description.
  UpdateApp shell(updater_entry("https://127.0.0.1:1/latest.json", "replace_with_key"));
  // The text passed as a configured key, so the result is "unavailable" with a reason and not
  // "unconfigured".
  EXPECT_EQ(shell.invoke("check_for_updates", {{"interactive", true}}).json,
            answer("unavailable", "Updater unavailable: the update public key is not a minisign public key"));
}

TEST(UpdateCheck, AnUpdaterThatCannotBeSetUpIsUnavailableWithItsDescription) {
  const std::string key = release_key().public_line();
  struct Case {
    const char* name;
    Json entry;
    bool register_plugin;
    std::string message;
  } cases[] = {
      {"an address that is not HTTPS", updater_entry("http://127.0.0.1/latest.json", key), true,
       "Updater unavailable: the update endpoint is not an HTTPS address: http://127.0.0.1/latest.json"},
      {"no plugin", updater_entry("https://127.0.0.1:1/latest.json", key), false,
       "Updater unavailable: the updater plugin is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateApp shell(c.entry, c.register_plugin);
    // The caller gets the full answer, but without "interactive" no event goes to the page.
    EXPECT_EQ(shell.invoke("check_for_updates").json, answer("unavailable", c.message));
    EXPECT_EQ(shell.events(), std::vector<std::string>{});
    EXPECT_EQ(shell.invoke("check_for_updates", {{"interactive", true}}).json, answer("unavailable", c.message));
    // Exactly one event after two calls, which also confirms that the first call raised none.
    EXPECT_EQ(shell.events(), std::vector{event_script("unavailable", std::nullopt, c.message)});

    auto installed = shell.invoke("install_desktop_update");
    EXPECT_FALSE(installed.ok);
    // The install rejects with the bare description, so the prefix is cut off the expected
    // message. dump() then adds the quotes of a JSON string.
    EXPECT_EQ(installed.json, Json(c.message.substr(std::string("Updater unavailable: ").size())).dump());
  }
}

TEST(UpdateCheck, AFeedThatCannotBeAskedIsUnavailableWithTheFixedMessage) {
  const char* message = "No desktop update feed is reachable right now.";
  // Nothing is expected to listen on this port, so the connection fails at once instead of running
  // into the time limit.
  std::string closed = "https://127.0.0.1:" + std::to_string(supervision_fixture::free_port()) + "/latest.json";
  UpdateApp shell(updater_entry(closed, release_key().public_line()));

  // Silent even though the feed is down: a failed check at start-up must not disturb a user who
  // did not ask for it.
  doravik_desktop_lib::updater::startup_update_check(shell.app());
  EXPECT_EQ(shell.events(), std::vector<std::string>{});
  doravik_desktop_lib::updater::tray_update_check(shell.app());
  EXPECT_EQ(shell.events(), std::vector{event_script("unavailable", std::nullopt, message)});
  EXPECT_EQ(shell.notifications(), std::vector{note(message)});

  // The install passes the updater's own description on instead.
  auto installed = shell.invoke("install_desktop_update");
  EXPECT_FALSE(installed.ok);
  std::string text = Json::parse(installed.json).get<std::string>();
  // Only the beginning of the description is compared, since what follows depends on the cause of
  // the failure.
  EXPECT_NE(text.find("the request for the release manifest at " + closed + " failed"), std::string::npos) << text;
}

TEST(UpdateCheck, AFeedThatDoesNotAnswerWithinTheTimeLimitIsUnavailable) {
  supervision_fixture::ScriptedServer silent("", supervision_fixture::AfterAnswer::StaySilent);
  // The shell allows ten seconds; the request runs out the same way with a shorter limit.
  doravik_desktop_lib::updater::UpdateTimeLimits limits;
  // Only the limit for checking is changed; the others keep their defaults. 300 ms is far below
  // the 30 seconds invoke() waits, so the answer comes from the updater's limit and not from the
  // helper's.
  limits.check = std::chrono::milliseconds(300);
  UpdateApp shell(updater_entry("https://127.0.0.1:" + std::to_string(silent.port()) + "/latest.json",
                                release_key().public_line()),
                  true, limits);
  EXPECT_EQ(shell.invoke("check_for_updates").json,
            answer("unavailable", "No desktop update feed is reachable right now."));
  EXPECT_EQ(shell.events(), std::vector<std::string>{});
}

TEST(UpdateCheck, TheSameOrALowerVersionIsUpToDate) {
  const std::string message = "Doravik v1.2.2 is up to date.";
  // The running version is 1.2.2. A pre-release sorts before its release, so 1.2.2-rc.1 is older
  // and must not be offered.
  for (const char* offered : {"1.2.2", "1.2.1", "1.2.2-rc.1"}) {
    SCOPED_TRACE(offered);
    Feed feed(offered);
    UpdateApp shell(updater_entry(feed.url(), release_key().public_line()));
    // An explicit null means the same as leaving the argument out, so this call is not
    // interactive.
    EXPECT_EQ(shell.invoke("check_for_updates", {{"interactive", nullptr}}).json, answer("up-to-date", message));
    doravik_desktop_lib::updater::startup_update_check(shell.app());
    EXPECT_EQ(shell.events(), std::vector<std::string>{});
    EXPECT_TRUE(shell.notifications().empty());

    EXPECT_EQ(shell.invoke("check_for_updates", {{"interactive", true}}).json, answer("up-to-date", message));
    // A single event in the list also shows that the two quiet checks before it added nothing.
    EXPECT_EQ(shell.events(), std::vector{event_script("up-to-date", std::nullopt, message)});
    EXPECT_EQ(shell.notifications(), std::vector{note(message)});

    auto installed = shell.invoke("install_desktop_update");
    EXPECT_TRUE(installed.ok);
    // The install words this differently from the check: "is already up to date" instead of "is up
    // to date".
    EXPECT_EQ(installed.json, answer("up-to-date", "Doravik v1.2.2 is already up to date."));
  }
}

TEST(UpdateCheck, ANewerReleaseIsAlwaysAnnouncedButNotNotifiedInTheForeground) {
  const std::string message = "Doravik v1.3.0 is available.";
  const std::string event = event_script("available", "1.3.0", message);
  Feed feed("1.3.0");
  UpdateApp shell(updater_entry(feed.url(), release_key().public_line()));

  EXPECT_EQ(shell.invoke("check_for_updates").json, answer("available", message, "1.3.0"));
  // Unlike the other results, an available update raises its event even when the caller did not
  // ask interactively.
  EXPECT_EQ(shell.events(), std::vector{event});
  EXPECT_EQ(shell.notifications(), std::vector{note(message)});

  // Nothing is remembered: every check that finds it announces it again.
  doravik_desktop_lib::updater::startup_update_check(shell.app());
  // The parentheses select the count constructor: two copies of the event, one from each check so
  // far.
  EXPECT_EQ(shell.events(), std::vector(2, event));
  EXPECT_EQ(shell.notifications(), std::vector(2, note(message)));

  shell.set_foreground(true);
  EXPECT_EQ(shell.invoke("check_for_updates", {{"interactive", true}}).json, answer("available", message, "1.3.0"));
  doravik_desktop_lib::updater::tray_update_check(shell.app());
  // Four events: one from the first command, one from the start-up check, and two from the checks
  // made in the foreground.
  EXPECT_EQ(shell.events(), std::vector(4, event));
  // Still the two from the background checks; in the foreground the page's event is enough.
  EXPECT_EQ(shell.notifications().size(), 2u);
}

TEST(UpdateCheck, AnArgumentThatIsNoBooleanIsRejected) {
  UpdateApp shell(std::nullopt);
  // The built-in configuration would answer "unconfigured", so getting this rejection shows that
  // the argument is read before the check begins.
  auto r = shell.invoke("check_for_updates", {{"interactive", "yes"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Json::parse(r.json).get<std::string>(),
            "invalid args `interactive` for command `check_for_updates`: invalid type: string \"yes\", expected a boolean");
}

// ----------------------------------------------------------------------------------- install

class UpdateInstall : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so the held child does not outlive it.
  void TearDown() override { shell_fixture::reap(server_pid); }
  // Stays -1 until a test holds a child.
  pid_t server_pid = -1;
  // GoogleTest creates a new fixture object for each test, so each one starts from a fresh 1.2.2
  // installation.
  FakeInstallation installation;
};

TEST_F(UpdateInstall, ASignedReleaseReplacesTheInstallationStopsTheHeldServerAndRestarts) {
  Feed feed("1.3.0");
  // installDir points the updater at the fake installation, so the install replaces that directory
  // and not the running program's.
  UpdateApp shell(updater_entry(feed.url(), release_key().public_line(), installation.dir()));
  // A real process held as the shell's server, so the test can see whether the install ends it.
  server_pid = shell_fixture::hold_server_child(shell.app(), "exec sleep 60");

  testing::internal::CaptureStderr();
  // The future is kept and not waited on, because a successful install gives no answer and
  // invoke() would report a failure.
  auto pending = shell.call("install_desktop_update");
  bool restarted = shell_fixture::eventually([&] { return shell.backend().restart_requested(); },
                                             std::chrono::seconds(30));
  // Collected before the assertion, so the capture is closed even if the restart never came.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restarted);

  EXPECT_NE(err.find("[doravik-desktop] Installed Doravik v1.3.0; restarting\u2026\n"), std::string::npos) << err;
  EXPECT_FALSE(shell_fixture::process_exists(server_pid));
  EXPECT_EQ(read_file(installation.dir() / "share/doravik-desktop/VERSION"), "1.3.0\n");
  // Nothing may remain beside the installation once the swap is done, neither a backup nor an
  // unpacked copy.
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  // The call is dropped unanswered (a broken promise here), never resolved or rejected.
  bool answered = false;
  // Two outcomes count as unanswered: the future is not ready, or it is ready but get() throws
  // because the promise was dropped. Only a delivered value sets the flag.
  if (pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) try {
      pending.get();
      answered = true;
    } catch (const std::future_error&) {
    }
  EXPECT_FALSE(answered);
  EXPECT_EQ(shell.events(), std::vector<std::string>{});
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UpdateInstall, AReleaseWithABadSignatureIsRejectedWithTheUpdatersText) {
  Feed feed("1.3.0", [](std::string& sig) {
    // Skips the comment line and lands on character 29 of the base64 line. That falls in byte 21,
    // past the 10 bytes of algorithm and key id, so the signature value itself is what changes.
    size_t at = sig.find('\n') + 30;
    // Swapping between two base64 letters always changes the character and keeps the text
    // decodable, so the failure is a mismatch and not a format error.
    sig[at] = sig[at] == 'A' ? 'B' : 'A';
  });
  // Taken before the attempt, so that paths, contents and links can be compared as a whole
  // afterwards.
  auto before = installation.tree();
  UpdateApp shell(updater_entry(feed.url(), release_key().public_line(), installation.dir()));
  server_pid = shell_fixture::hold_server_child(shell.app(), "exec sleep 60");

  auto r = shell.invoke("install_desktop_update");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Json("the update's signature does not match the downloaded file").dump());
  EXPECT_EQ(installation.tree(), before);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  // The signature is judged before the server is stopped: a rejected update must leave the user's
  // running server alone.
  EXPECT_TRUE(shell_fixture::process_exists(server_pid));
  EXPECT_FALSE(shell.backend().restart_requested());
  EXPECT_EQ(shell.events(), std::vector<std::string>{});
}

}  // namespace
