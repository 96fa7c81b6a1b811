// Losing the display. GDK's own handling of a broken connection ends the process on the spot
// (exit status 1), past the exit path, so whatever the program started would run on. Here the
// break leads through the host's display-lost path first, and only then does the process end.
#include "gtk/gtk_backend.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib's Status macro would rename the framework's Status type.
#undef Status
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace fw::gtk {
namespace {

constexpr int kDisplayLostExitCode = 1;

// Runs inside a toolkit call that has just failed: nothing here may use the display again.
[[noreturn]] void end_after_display_loss(const char* what) {
  std::fprintf(stderr, "[fw] %s\n", what);
  if (GtkBackend* backend = current_backend(); backend && backend->host())
    backend->host()->display_lost(kDisplayLostExitCode);
  std::fflush(nullptr);
  // Not exit(): handlers registered with atexit would use the toolkit and its dead connection.
  ::_exit(kDisplayLostExitCode);
}

#ifdef GDK_WINDOWING_X11
// Xlib calls this where any request or read finds the connection broken; it must not return
// (Xlib would end the process itself).
int on_x_io_error(Display*) { end_after_display_loss("the connection to the X display was lost"); }
#endif

#ifdef GDK_WINDOWING_WAYLAND
// GDK ends the process when it next flushes to or reads from a broken Wayland connection. A
// source of higher priority that polls the same socket sees the hang-up first: in each round of
// the loop it is prepared and checked before GDK's event source, and once it is ready the loop
// looks at no source of lower priority.
struct HangUpSource {
  GSource source;
  GPollFD fd;
};

bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

gboolean hang_up_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return hung_up(reinterpret_cast<HangUpSource*>(source)->fd.fd);
}

gboolean hang_up_check(GSource* source) {
  return (reinterpret_cast<HangUpSource*>(source)->fd.revents & (G_IO_HUP | G_IO_ERR)) != 0;
}

gboolean hang_up_dispatch(GSource*, GSourceFunc, gpointer) {
  end_after_display_loss("the connection to the Wayland display was lost");
}

GSourceFuncs g_hang_up_funcs = {hang_up_prepare, hang_up_check, hang_up_dispatch, nullptr, nullptr, nullptr};
GSource* g_hang_up_source = nullptr;

void watch_wayland(GdkDisplay* display) {
  if (g_hang_up_source) return;
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  if (!wl) return;
  GSource* source = g_source_new(&g_hang_up_funcs, sizeof(HangUpSource));
  auto* watch = reinterpret_cast<HangUpSource*>(source);
  watch->fd.fd = wl_display_get_fd(wl);
  watch->fd.events = G_IO_HUP | G_IO_ERR;
  watch->fd.revents = 0;
  g_source_add_poll(source, &watch->fd);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_name(source, "fw display hang-up");
  g_source_attach(source, nullptr);
  g_hang_up_source = source;
}
#endif

}  // namespace

void watch_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
#ifdef GDK_WINDOWING_X11
  // Process-wide in Xlib, and GDK sets its own when it opens a display: set again after that.
  if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_x_io_error);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) watch_wayland(display);
#endif
}

}  // namespace fw::gtk
