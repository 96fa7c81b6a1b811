// The backend side of the command bridge (core/bridge.hpp decodes and answers for it). Every
// window's content manager gets the two script halves of bridge_scripts.hpp; a call then arrives
// by one of two transports: a POST to fwipc://localhost/<command>, which the scheme handler
// (gtk_page_scheme.cpp) passes to handle_ipc_request, or a message from the trusted script world
// to on_script_message. Either way the caller must be the window's top-level page, with its origin
// as the engine tells it; the call goes to the host, and its answer goes back once, on the main
// thread, the way the call came.
#include <libsoup/soup.h>

#include <cstring>

#include "core/bridge.hpp"
#include "core/thread_check.hpp"
#include "gtk/bridge_scripts.hpp"
#include "gtk/gtk_page_scheme.hpp"
#include "gtk/gtk_window.hpp"

namespace fw::gtk {

namespace {

// A call in flight: answered once, on the main thread, through whichever route it came.
class PendingCall {
 public:
  using Finish = std::function<void(Answer answer)>;
  explicit PendingCall(Finish finish) : finish_(std::move(finish)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    // A handler that dropped the call without answering must not leave the page's promise
    // pending forever.
    if (!done_) answer(Answer{Answer::Kind::Rejected, "\"the command was dropped without an answer\""});
  }
  // Any thread: a worker's answer is carried over to the main thread, which owns the request.
  void answer(Answer a) {
    if (done_) return;
    done_ = true;
    GtkBackend* backend = current_backend();
    if (!backend) return;
    if (backend->on_main_thread()) {
      finish_(std::move(a));
    } else {
      // The finish closure owns the request; when the loop has ended it is simply released.
      backend->post([finish = std::move(finish_), a = std::move(a)]() mutable { finish(std::move(a)); });
    }
  }

 private:
  Finish finish_;
  bool done_ = false;
};

std::shared_ptr<Responder> make_responder(PendingCall::Finish finish) {
  auto call = std::make_shared<PendingCall>(std::move(finish));
  return std::make_shared<Responder>([call](Answer answer) { call->answer(std::move(answer)); });
}

std::string read_all(GInputStream* stream, bool* too_big) {
  std::string out;
  if (!stream) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > detail::kMaxBridgeBodyBytes) {
      *too_big = true;
      break;
    }
  }
  return out;
}

// Origin ("scheme://host[:port]") of a URL, lower-cased, default port left out; empty when the
// URL has no host.
std::string origin_of_url(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  const char* host = g_uri_get_host(uri);
  if (host && *host) {
    std::string scheme = lower(g_uri_get_scheme(uri));
    std::string h = lower(host);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    out = scheme + "://" + h;
    int port = g_uri_get_port(uri);
    bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (port > 0 && !default_port) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace

void GtkWindowImpl::attach_bridge() {
  WebKitUserScript* page = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* trusted =
      webkit_user_script_new_for_world(kTrustedBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, page);
  webkit_user_content_manager_add_script(content_, trusted);
  webkit_user_script_unref(page);
  webkit_user_script_unref(trusted);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler, kBridgeWorld);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
}

// The calling page's origin as the engine tells it. `claimed` is the request's Origin header
// (is_url false) or the top frame's location read by the trusted script world (is_url true); it
// must name the origin of the page that the main frame shows, so a call from a frame of any
// other origin is refused.
std::optional<Origin> GtkWindowImpl::caller_origin(const char* claimed, bool is_url, std::string* why) {
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!page || !*page) {
    *why = "no page is loaded in the window";
    return std::nullopt;
  }
  std::string page_origin = origin_of_url(page);
  std::string caller = claimed ? (is_url ? origin_of_url(claimed) : lower(claimed)) : std::string();
  if (page_origin.empty() || caller.empty() || caller != page_origin) {
    *why = "command calls are accepted only from the window's top-level page";
    return std::nullopt;
  }
  std::string url = is_url ? std::string(claimed) : std::string(page);
  if (is_page_scheme_url(url)) return Origin::local(url);
  return Origin::remote(url);
}

void GtkWindowImpl::handle_ipc_request(WebKitURISchemeRequest* request) {
  FW_DCHECK_MAIN_THREAD(backend_);
  auto self = shared_from_this();
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  std::string allow_origin = origin_header ? origin_header : "null";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", allow_origin}, {"Cache-Control", "no-store"}, {"Vary", "Origin"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string m = method ? method : "GET";
  if (m == "OPTIONS") {
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    respond(request, 204, "text/plain", {}, headers);
    return;
  }
  auto reject_now = [&](const std::string& text) {
    respond(request, 400, "application/json", detail::rejection_json(text), headers);
  };
  if (m != "POST") return reject_now("command calls must be POST requests");
  std::string why;
  auto origin = caller_origin(origin_header, false, &why);
  if (!origin) return reject_now(why);

  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  bool bytes = uri && std::strstr(uri, "?body=bytes") != nullptr;

  bool too_big = false;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string raw = read_all(stream, &too_big);
  if (stream) g_object_unref(stream);
  if (too_big) return reject_now("the command arguments are too large (more than 64 MiB)");
  auto call = detail::decode_scheme_call(path ? path : "/", bytes, raw);
  if (!call) return reject_now(call.error());

  g_object_ref(request);
  auto responder = make_responder([request, headers](Answer answer) {
    detail::SchemeReply reply = detail::scheme_reply(std::move(answer));
    respond(request, reply.status, reply.content_type, std::move(reply.body), headers);
    g_object_unref(request);
  });
  backend_.host()->invoke(label_, std::move(call->command), std::move(call->body), std::move(*origin),
                          std::move(responder));
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  JSCContext* context = jsc_value_get_context(value);
  auto send = [](JSCContext* ctx, WebKitScriptMessageReply* r, const Answer& answer) {
    std::string payload = detail::script_reply(answer);
    GBytes* bytes = g_bytes_new_static(payload.data(), payload.size());
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  auto reject_now = [&](const std::string& text) {
    send(context, reply, Answer{Answer::Kind::Rejected, detail::rejection_json(text)});
    return TRUE;
  };
  // Read with its length: a NUL inside the message must reach the decoder, not cut the text short.
  std::string text;
  if (jsc_value_is_string(value)) {
    if (GBytes* b = jsc_value_to_string_as_bytes(value)) {
      gsize n = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
      if (p) text.assign(p, n);
      g_bytes_unref(b);
    }
  }
  auto msg = detail::decode_script_message(text);
  if (!msg) return reject_now(msg.error());
  if (msg->kind == detail::ScriptMessage::Kind::Drag) {
    self->begin_drag();
    send(context, reply, Answer{Answer::Kind::Resolved, "null"});
    return TRUE;
  }
  std::string why;
  auto origin = self->caller_origin(msg->href.c_str(), true, &why);
  if (!origin) return reject_now(why);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto responder = make_responder([context, reply, send](Answer answer) {
    send(context, reply, answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  self->backend_.host()->invoke(self->label_, std::move(msg->call.command), std::move(msg->call.body),
                                std::move(*origin), std::move(responder));
  return TRUE;
}

}  // namespace fw::gtk
