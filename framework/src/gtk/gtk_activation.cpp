// Launch activation: a later launch's startup-notification id (X11) or activation token
// (Wayland) goes with the window presented on its behalf. The window manager's focus-stealing
// prevention then weighs the user's action that started the launch, and the launcher's busy
// feedback for that launch ends. The later launch itself never opens the display: it hands the
// id over and exits, so the running instance completes the sequence for it.
#include "gtk/gtk_backend.hpp"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace fw::gtk {

namespace {

// A presentation later than this no longer answers the launch; its feedback is ended then.
constexpr guint kLaunchActivationSeconds = 10;

// The X server time of the user's action, from an id that ends "_TIME<n>".
std::optional<guint32> time_of_startup_id(const std::string& id) {
  size_t at = id.rfind("_TIME");
  if (at == std::string::npos) return std::nullopt;
  std::string digits = id.substr(at + 5);
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  unsigned long long t = std::strtoull(digits.c_str(), nullptr, 10);
  if (t == 0 || t > UINT32_MAX) return std::nullopt;
  return static_cast<guint32>(t);
}

// X time wraps around every 49 days; what counts is the distance.
bool later_than(guint32 a, guint32 b) { return static_cast<int32_t>(a - b) > 0; }

void complete_startup(const LaunchActivation& activation) {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display) && !activation.startup_id.empty())
    gdk_display_notify_startup_complete(display, activation.startup_id.c_str());
}

}  // namespace

void GtkBackend::launch_activation(const LaunchActivation& activation) {
  // A newer launch takes the place of one no window answered; that one's feedback ends now.
  if (launch_activation_) complete_startup(*launch_activation_);
  if (launch_activation_timer_) g_source_remove(launch_activation_timer_);
  launch_activation_ = activation;
  launch_activation_timer_ = g_timeout_add_seconds(kLaunchActivationSeconds, on_launch_activation_unused, this);
}

std::optional<LaunchActivation> GtkBackend::take_launch_activation() {
  if (launch_activation_timer_) g_source_remove(launch_activation_timer_);
  launch_activation_timer_ = 0;
  return std::exchange(launch_activation_, std::nullopt);
}

gboolean GtkBackend::on_launch_activation_unused(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  self->launch_activation_timer_ = 0;
  if (auto activation = std::exchange(self->launch_activation_, std::nullopt)) complete_startup(*activation);
  return G_SOURCE_REMOVE;
}

guint32 present_for_launch(GtkWindow* window, const LaunchActivation& activation, guint32 time) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    if (activation.startup_id.empty()) return time;
    // Sets the window's startup id and user time from it, and completes the launch's startup
    // sequence (at once for a mapped window, else when it maps).
    gtk_window_set_startup_id(window, activation.startup_id.c_str());
    // The focus request carries the time of the user's action, which focus-stealing prevention
    // compares with the user's later actions; a time the server has not reached would void it.
    auto launched = time_of_startup_id(activation.startup_id);
    if (launched && (time == GDK_CURRENT_TIME || !later_than(*launched, time))) return *launched;
    return time;
  }
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // GTK hands the display's startup id to the compositor (xdg-activation) with the next focus
    // request.
    const std::string& token =
        activation.activation_token.empty() ? activation.startup_id : activation.activation_token;
    if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
  return time;
}

void adopt_own_activation_token() {
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (!token) return;
#ifdef GDK_WINDOWING_WAYLAND
  // GTK 3 takes DESKTOP_STARTUP_ID by itself, but not the token of an xdg-activation launcher.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display) && token[0])
    gdk_wayland_display_set_startup_notification_id(display, token);
#endif
  // Used once: the processes this one starts must not present themselves with it.
  ::unsetenv("XDG_ACTIVATION_TOKEN");
}

}  // namespace fw::gtk
