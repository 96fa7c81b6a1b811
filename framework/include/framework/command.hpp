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

// One answer to a call, as the transport delivers it to the page.
struct Answer {
  enum class Kind {
    Resolved,  // body: a JSON text
    Rejected,  // body: a JSON text (in practice a string)
    Bytes,     // body: raw bytes; the page receives an ArrayBuffer
  };
  Kind kind = Kind::Rejected;
  std::string body;
};

// Answers one call at most once. Thread-safe, usable from any thread (the transports carry the
// answer over to the main thread themselves); a second answer is ignored. The bridge resolves the
// page's promise with the JSON text or the raw bytes, or rejects it with the JSON value (a string
// reaches the page as that string).
class Responder {
 public:
  using Sink = std::function<void(Answer answer)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  void resolve(std::string json_text);
  // Resolves with raw bytes (large binary results such as pixel data), never a JSON array.
  void resolve_bytes(std::string bytes);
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
  void resolve_bytes(std::string bytes) { responder_->resolve_bytes(std::move(bytes)); }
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
