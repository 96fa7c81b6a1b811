/*
 * Checks for and installs desktop updates, and tells the page and the user about the outcome.
 * Start-up, tray and page checks all run through run_update_check(), which turns each outcome into
 * a status record and then decides whether to announce it. The install does its own check, reports
 * straight to its caller and ends in a restart. Both paths need a configured public key before
 * they build an updater.
 */
#include "updater/update.hpp"

#include <chrono>
#include <iostream>

#include "base/args.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "framework/command.hpp"
#include "notify/notify.hpp"
#include "page/events.hpp"
#include "server/stop.hpp"

namespace doravik_desktop_lib::updater {

namespace {

constexpr const char* kUnconfiguredMessage = "Auto-updates are not configured for this local build.";
constexpr const char* kFeedUnreachableMessage = "No desktop update feed is reachable right now.";

// An application that manages no limits of its own gets the defaults, 10 s for a check and 15 s
// for an install.
UpdateTimeLimits time_limits(const fw::AppHandle& app) {
  if (auto* managed = app.state<UpdateTimeLimits>()) return *managed;
  return UpdateTimeLimits{};
}

std::string current_version(const fw::AppHandle& app) { return app.package_info().version.to_string(); }

UpdateStatusPayload record(std::string status, std::string current, std::optional<std::string> available,
                           std::string message) {
  return UpdateStatusPayload{std::move(status), std::move(current), std::move(available), std::move(message)};
}

// The updater's descriptions may quote what a server sent or a file name; the page gets them as
// valid UTF-8 whatever their bytes were.
std::string description(const std::string& text) { return utf8_lossy(text); }

// Both the check and the install start from the plugin's own settings and replace only the key
// and the time limit.
fw::Result<fw::Updater> configured_updater(const fw::AppHandle& app, const std::string& key,
                                           std::chrono::milliseconds limit) {
  return FW_TRY(app.updater_builder()).pubkey(key).timeout(limit).build();
}

// Failures become records rather than errors, so a caller has no separate error path. The key is
// tested first: without one, no updater is built and no feed is asked.
UpdateStatusPayload check_outcome(const fw::AppHandle& app) {
  std::string current = current_version(app);
  auto key = updater_pubkey_configured(app);
  if (!key) return record("unconfigured", current, std::nullopt, kUnconfiguredMessage);
  auto updater = configured_updater(app, *key, time_limits(app).check);
  if (!updater)
    return record("unavailable", current, std::nullopt, "Updater unavailable: " + description(updater.error()));
  auto found = updater->check();
  if (!found) return record("unavailable", current, std::nullopt, kFeedUnreachableMessage);
  // The result has two layers: the outer one failed if the check itself did, while an empty inner
  // optional means the check worked and offers nothing newer.
  if (!found->has_value()) return record("up-to-date", current, std::nullopt, "Doravik v" + current + " is up to date.");
  std::string offered = (*found)->version;
  return record("available", current, offered, "Doravik v" + offered + " is available.");
}

}  // namespace

fw::Json UpdateStatusPayload::to_event_detail() const {
  fw::Json detail = record_object(*this);
  // Added here and not in for_each_field, so the event carries "type" while the command answer
  // does not.
  detail["type"] = "update-status";
  return detail;
}

std::string serialize_update_status(const UpdateStatusPayload& s) { return record_json(s); }

std::optional<std::string> updater_pubkey_configured(const fw::AppHandle& app) {
  const auto& plugins = app.config().plugins;
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->second.is_object()) return std::nullopt;
  auto member = entry->second.find("pubkey");
  if (member == entry->second.end() || !member->is_string()) return std::nullopt;
  std::string_view key = trim_white_space(member->get_ref<const std::string&>());
  // The prefix is 13 characters long, and substr() clamps on shorter keys. A value such as "
  // REPLACE_WITH_KEY " is trimmed first, then matches and counts as not configured, just like a
  // missing, non-string or blank one.
  if (key.empty() || key.substr(0, 13) == "REPLACE_WITH_") return std::nullopt;
  return std::string(key);
}

UpdateStatusPayload run_update_check(const fw::AppHandle& app, bool interactive) {
  UpdateStatusPayload status = check_outcome(app);
  // A background check stays silent unless it found an update: with interactive false,
  // "up-to-date" and "unavailable" are dropped, and "available" is announced. An interactive check
  // announces whatever it found.
  emit_update_status(app, status, interactive || status.status == "available");
  return status;
}

void emit_update_status(const fw::AppHandle& app, const UpdateStatusPayload& status, bool announce) {
  if (!announce) return;
  page::dispatch_dom_event(app, page::kDesktopEvent, status.to_event_detail());
  // The page has its event by now; the desktop notification is added only when the main window is
  // not in front, where the user could miss it.
  if (notify::main_window_in_foreground(app)) return;
  notify::DesktopNotificationPayload note{"update-status", "Doravik Updates", status.message, std::nullopt, true};
  (void)notify::show_desktop_notification(app, note);
}

void startup_update_check(fw::AppHandle app) { (void)run_update_check(app, false); }

void tray_update_check(fw::AppHandle app) { (void)run_update_check(app, true); }

}  // namespace doravik_desktop_lib::updater

namespace doravik_desktop_lib {

void check_for_updates(fw::CommandCall& call) {
  auto interactive = read_optional_bool(call, "interactive");
  if (!interactive) return call.reject_text(interactive.error());
  // An absent argument counts as false. That affects only the announcement; the caller gets the
  // full record either way.
  auto status = updater::run_update_check(call.app(), interactive->value_or(false));
  call.resolve(updater::serialize_update_status(status));
}

// Having no key or no newer release resolves with a status record, while a failure to configure,
// check or install rejects with its text, unlike the check command, which answers those first two
// failures with an "unavailable" record.
void install_desktop_update(fw::CommandCall& call) {
  using updater::record;
  const fw::AppHandle& app = call.app();
  std::string current = updater::current_version(app);
  auto key = updater::updater_pubkey_configured(app);
  if (!key)
    return call.resolve(updater::serialize_update_status(record("unconfigured", current, std::nullopt, updater::kUnconfiguredMessage)));
  auto configured = updater::configured_updater(app, *key, updater::time_limits(app).install);
  if (!configured) return call.reject_text(updater::description(configured.error()));
  // Asks the feed again instead of relying on an earlier check, so the version installed is the
  // one offered now.
  auto found = configured->check();
  if (!found) return call.reject_text(updater::description(found.error()));
  if (!found->has_value())
    return call.resolve(updater::serialize_update_status(
        record("up-to-date", current, std::nullopt, "Doravik v" + current + " is already up to date.")));
  fw::Update& update = **found;
  const std::string version = update.version;
  // A failed install returns before anything is stopped, so the running application keeps its
  // server.
  if (fw::Status installed = update.download_and_install(); !installed)
    return call.reject_text(updater::description(installed.error()));

  std::cerr << "[doravik-desktop] Installed Doravik v" << version << "; restarting\u2026\n" << std::flush;
  // Must come after the install has succeeded and before the restart: it closes the launch gate
  // for good, so this process can launch no server afterwards, and the old server is ended before
  // the new release starts.
  server::stop_managed_server_for_exit(app);
  // The page's call stays unanswered: the application ends and starts again as the new release.
  app.restart();
}

}  // namespace doravik_desktop_lib
