// The update check and the update install.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace doravik_desktop_lib::updater {

struct UpdateStatusPayload {
  std::string status;  // "unconfigured", "unavailable", "up-to-date", "available"
  std::string current_version;
  std::optional<std::string> available_version;
  std::string message;
  fw::Json to_event_detail() const;  // with "type": "update-status", keys ascending
};

// The record's fields in the order of its command answer (see base/json_writer.hpp).
template <class Visit>
void for_each_field(const UpdateStatusPayload& s, Visit&& visit) {
  visit("status", s.status);
  visit("currentVersion", s.current_version);
  visit("availableVersion", s.available_version);
  visit("message", s.message);
}

// How long the updater's requests may take: the check's, and the install's check and download.
// The shell runs with these; an application that manages its own (tests do) uses those.
struct UpdateTimeLimits {
  std::chrono::milliseconds check = std::chrono::seconds(10);
  std::chrono::milliseconds install = std::chrono::seconds(15);
};

std::string serialize_update_status(const UpdateStatusPayload& status);
std::optional<std::string> updater_pubkey_configured(const fw::AppHandle& app);
// Async-runtime worker. Never fails.
UpdateStatusPayload run_update_check(const fw::AppHandle& app, bool interactive);
void emit_update_status(const fw::AppHandle& app, const UpdateStatusPayload& status, bool announce);
void startup_update_check(fw::AppHandle app);
void tray_update_check(fw::AppHandle app);

}  // namespace doravik_desktop_lib::updater

namespace doravik_desktop_lib {
// Run inside their async task (the dispatcher moves the call there).
void check_for_updates(fw::CommandCall& call);
void install_desktop_update(fw::CommandCall& call);
}
