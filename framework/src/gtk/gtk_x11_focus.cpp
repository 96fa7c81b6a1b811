// The X server's own answer to whether a window has the input focus, for GtkWindowImpl's focus
// events and is_focused (gtk_window.cpp).
#include "gtk/gtk_window.hpp"

// After the framework's headers: Xlib's Status and None macros must not reach their names.
#include <gdk/gdkx.h>

namespace fw::gtk {

// Whether the X server's input focus is on this window (or inside it). GTK's own notion follows
// focus events, and an active key grab (a global shortcut being pressed) reports as a focus loss
// although the focus never moved. Nothing when the display is not X11. A workaround: GDK 3 counts
// a grab as the focus moving to the grabbing window on purpose, so this stays as long as global
// shortcuts are X11 key grabs (gtk_shortcut.cpp).
std::optional<bool> GtkWindowImpl::x_focus_is_ours() const {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  ::Window ours = GDK_WINDOW_XID(gw);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  for (int depth = 0; focus > PointerRoot && depth < 64; ++depth) {
    if (focus == ours) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
    Bool ok = XQueryTree(dpy, focus, &root, &parent, &children, &n);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
    if (children) XFree(children);
    if (!ok || parent == root) break;
    focus = parent;
  }
  return false;
}

}  // namespace fw::gtk
