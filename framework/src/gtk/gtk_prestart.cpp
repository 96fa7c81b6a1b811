// The first window's webview, made as soon as the display is open.
//
// WebKit starts its network and web processes when a webview is made, and each of them spends
// tens of milliseconds loading its libraries before it can show anything. Making the view before
// the window, its theme and the application's own start-up lets those starts run beside the rest
// of this process's instead of after it.
#include "gtk/gtk_backend.hpp"

namespace fw::gtk {

void GtkBackend::prestart_web_view() {
  if (prestarted_.view || !host_) return;
  bool any_window = false;
  for (const WindowConfig& w : host_->context().config.windows) any_window = any_window || w.create;
  if (!any_window) return;
  prestarted_.content = webkit_user_content_manager_new();
  prestarted_.view = new_web_view(prestarted_.content);
  // Held until a window takes it; until then nothing else owns it.
  g_object_ref_sink(prestarted_.view);
}

WebKitWebView* GtkBackend::new_web_view(WebKitUserContentManager* content) {
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content, nullptr));
}

GtkBackend::PrestartedView GtkBackend::take_prestarted_view() {
  PrestartedView out = prestarted_;
  prestarted_ = {};
  return out;
}

void GtkBackend::drop_prestarted_view() {
  PrestartedView left = take_prestarted_view();
  if (left.view) g_object_unref(left.view);
  if (left.content) g_object_unref(left.content);
}

}  // namespace fw::gtk
