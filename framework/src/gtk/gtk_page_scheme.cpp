// The application's two URI schemes on the web context: fw://localhost/<asset> serves the
// embedded assets under the configured content security policy, and fwipc://localhost/<command>
// takes the command calls of the page bridge and passes each to the window whose page made it
// (gtk_bridge.cpp). Also what the window and the bridge need of them: the page scheme's URLs and
// the one way a scheme request is answered.
#include "gtk/gtk_page_scheme.hpp"

#include <libsoup/soup.h>

#include <cstring>

#include "gtk/gtk_window.hpp"

namespace fw::gtk {

namespace {

const char* mime_type_for(const std::string& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},         {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff2", "font/woff2"},       {".woff", "font/woff"},
      {".ttf", "font/ttf"},           {".wasm", "application/wasm"},  {".txt", "text/plain"},
  };
  std::string p = lower(path);
  for (auto& [ext, mime] : table) {
    size_t n = std::strlen(ext);
    if (p.size() >= n && p.compare(p.size() - n, n, ext) == 0) return mime;
  }
  return "application/octet-stream";
}

// --- the application's pages: fw://localhost/<asset> ---
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GtkBackend* backend = current_backend();
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::vector<uint8_t>> bytes;
  if (backend && backend->host()) bytes = backend->host()->asset(path);
  if (!bytes) {
    respond(request, 404, "text/plain", "Not found: " + path, {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
  if (backend && backend->host()) {
    const auto& csp = backend->host()->context().config.csp;
    if (csp && !csp->empty()) headers.emplace_back("Content-Security-Policy", *csp);
  }
  respond(request, 200, mime_type_for(path), std::string(bytes->begin(), bytes->end()), headers);
}

// --- command calls: fwipc://localhost/<command> ---
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  GtkBackend* backend = current_backend();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkWindowImpl> window = backend && view ? backend->window_for_view(view) : nullptr;
  if (!window) {
    respond(request, 400, "application/json", "\"the calling window is gone\"", {});
    return;
  }
  window->handle_ipc_request(request);
}

}  // namespace

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_page_scheme_url(const std::string& url) {
  return lower(url).rfind(std::string(kPageScheme) + "://", 0) == 0;
}

std::string resolve_window_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.rfind("about:", 0) == 0 || url.rfind("data:", 0) == 0) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kPageScheme) + "://localhost/" + path;
}

void respond(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type also goes in the header map: pages read it there (a raw-bytes answer is told apart
  // from a JSON one by it), and the map given here replaces the response's own headers.
  soup_message_headers_append(h, "Content-Type", content_type);
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

namespace {

// The two custom schemes, registered once on the context.
void register_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, serve_ipc, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

}  // namespace

WebKitWebContext* GtkBackend::web_context() {
  if (!web_context_) {
    web_context_ = webkit_web_context_get_default();
    register_schemes(web_context_);
  }
  return web_context_;
}

}  // namespace fw::gtk
