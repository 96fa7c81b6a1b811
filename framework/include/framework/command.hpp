// A command call from a page, as the bridge hands it to the application's command handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/json.hpp"
#include "framework/permissions.hpp"

namespace fw {

class AppHandle;
class Window;

// Answers one call at most once. Thread-safe; a second answer is ignored. The bridge resolves the
// page's promise with the JSON text, or rejects it with the JSON value (a string reaches the page
// as that string).
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  void resolve(std::string json_text);
  void reject(const Json& value);
  bool answered() const { return answered_.load(); }

 private:
  Sink sink_;
  std::atomic<bool> answered_{false};
};

class CommandCall {
 public:
  using Body = std::variant<Json, std::vector<uint8_t>>;

  CommandCall(std::string name, Body body, std::shared_ptr<Window> window,
              std::shared_ptr<AppHandle> app, Origin origin, std::shared_ptr<Responder> responder);
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& name() const { return name_; }
  bool is_bytes() const { return body_.index() == 1; }
  // The arguments; a bytes body has none (null).
  const Json& args() const;
  const std::vector<uint8_t>& bytes() const;
  const std::shared_ptr<Window>& window() const { return window_; }
  AppHandle& app() const { return *app_; }
  const Origin& origin() const { return origin_; }

  void resolve(std::string json_text) { responder_->resolve(std::move(json_text)); }
  void reject(const Json& value) { responder_->reject(value); }
  void reject_text(const std::string& text) { responder_->reject(Json(text)); }
  bool answered() const { return responder_->answered(); }

 private:
  std::string name_;
  Body body_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<AppHandle> app_;
  Origin origin_;
  std::shared_ptr<Responder> responder_;
};

// Takes ownership of the call; false means "no such command" and the bridge rejects with
// "Command {} not found".
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace fw
