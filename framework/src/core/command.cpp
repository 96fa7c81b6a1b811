/*
 * Carries a command's name, body and context to its handler, and the handler's answer to the
 * transport's sink. The three answering methods share one flag, so the first answer wins and later
 * ones are dropped silently. The body is either JSON or bytes, and each reader gives an empty
 * value for the other kind.
 */
#include "framework/command.hpp"

#include "framework/app.hpp"

namespace fw {

// The text is passed on unchecked, so the caller must hand over finished JSON, such as "null".
void Responder::resolve(std::string json_text) {
  // exchange sets the flag and reads its old value in one step, so of two competing answers only
  // one gets through.
  if (answered_.exchange(true)) return;
  if (sink_) sink_(Answer{Answer::Kind::Resolved, std::move(json_text)});
}

void Responder::resolve_bytes(std::string bytes) {
  if (answered_.exchange(true)) return;
  if (sink_) sink_(Answer{Answer::Kind::Bytes, std::move(bytes)});
}

void Responder::reject(const Json& value) {
  if (answered_.exchange(true)) return;
  // A rejection may carry outside text (a command name as sent): invalid UTF-8 is replaced, never
  // thrown over.
  if (sink_) sink_(Answer{Answer::Kind::Rejected, value.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

CommandCall::CommandCall(std::string name, Body body, std::shared_ptr<Window> window,
                         std::shared_ptr<AppHandle> app, Origin origin, std::shared_ptr<Responder> responder)
    : name_(std::move(name)),
      body_(std::move(body)),
      window_(std::move(window)),
      app_(std::move(app)),
      origin_(std::move(origin)),
      responder_(std::move(responder)) {}

const Json& CommandCall::args() const {
  // The fallback is static because a reference to it is returned.
  static const Json null_value;
  if (const Json* j = std::get_if<Json>(&body_)) return *j;
  return null_value;
}

const std::vector<uint8_t>& CommandCall::bytes() const {
  static const std::vector<uint8_t> empty;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&body_)) return *b;
  return empty;
}

}  // namespace fw
