// Global shortcuts: passive key grabs on the X11 root window. Wayland offers no global grab.
#include "gtk/gtk_backend.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
// Xlib's Status macro would rename the framework's Status type below.
#undef Status

#include <cstdlib>
#include <cstring>

namespace fw::gtk {

// Maps a key name to its keysym, or 0 when the name is unknown, which callers must test for. Names
// match exactly and with case: "K" is found, "k" is not.
unsigned keysym_for_key(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    // Letters give the lower-case keysym, the unshifted one; Shift travels separately as a
    // modifier.
    if (c >= 'A' && c <= 'Z') return GDK_KEY_a + static_cast<unsigned>(c - 'A');
    if (c >= '0' && c <= '9') return GDK_KEY_0 + static_cast<unsigned>(c - '0');
    return 0;
  }
  // The size test leaves a bare "F" to the letter branch above. "F5" gives n = 5 and so GDK_KEY_F1
  // + 4, while "F0" and "F25" end as 0.
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
    return 0;
  }
  if (key.rfind("Numpad", 0) == 0 && key.size() == 7 && key[6] >= '0' && key[6] <= '9')
    return GDK_KEY_KP_0 + static_cast<unsigned>(key[6] - '0');
  static const std::pair<const char*, unsigned> named[] = {
      {"Space", GDK_KEY_space},
      {"Enter", GDK_KEY_Return},
      {"Tab", GDK_KEY_Tab},
      {"Backspace", GDK_KEY_BackSpace},
      {"Delete", GDK_KEY_Delete},
      {"Escape", GDK_KEY_Escape},
      {"Insert", GDK_KEY_Insert},
      {"Home", GDK_KEY_Home},
      {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up},
      {"PageDown", GDK_KEY_Page_Down},
      {"ArrowUp", GDK_KEY_Up},
      {"ArrowDown", GDK_KEY_Down},
      {"ArrowLeft", GDK_KEY_Left},
      {"ArrowRight", GDK_KEY_Right},
      {"Minus", GDK_KEY_minus},
      {"Equal", GDK_KEY_equal},
      {"BracketLeft", GDK_KEY_bracketleft},
      {"BracketRight", GDK_KEY_bracketright},
      {"Backslash", GDK_KEY_backslash},
      {"Semicolon", GDK_KEY_semicolon},
      {"Quote", GDK_KEY_apostrophe},
      {"Backquote", GDK_KEY_grave},
      {"Comma", GDK_KEY_comma},
      {"Period", GDK_KEY_period},
      {"Slash", GDK_KEY_slash},
      {"PrintScreen", GDK_KEY_Print},
      {"ScrollLock", GDK_KEY_Scroll_Lock},
      {"Pause", GDK_KEY_Pause},
      {"NumpadAdd", GDK_KEY_KP_Add},
      {"NumpadSubtract", GDK_KEY_KP_Subtract},
      {"NumpadMultiply", GDK_KEY_KP_Multiply},
      {"NumpadDivide", GDK_KEY_KP_Divide},
      {"NumpadDecimal", GDK_KEY_KP_Decimal},
      {"NumpadEnter", GDK_KEY_KP_Enter},
  };
  for (auto& [name, sym] : named)
    if (key == name) return sym;
  return 0;
}

// For GTK accelerators, in GDK's own mask. Super is GDK's virtual bit here, whereas the X grabs
// below need the real Mod4 bit, so the two conversions are not interchangeable.
GdkModifierType gdk_modifiers(uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & kModShift) m |= GDK_SHIFT_MASK;
  if (modifiers & kModControl) m |= GDK_CONTROL_MASK;
  if (modifiers & kModAlt) m |= GDK_MOD1_MASK;
  if (modifiers & kModSuper) m |= GDK_SUPER_MASK;
  return GdkModifierType(m);
}

namespace {

unsigned x_modifiers(uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & kModShift) m |= ShiftMask;
  if (modifiers & kModControl) m |= ControlMask;
  if (modifiers & kModAlt) m |= Mod1Mask;
  if (modifiers & kModSuper) m |= Mod4Mask;
  return m;
}

// Null when there is no default display or it is not an X11 one; callers use that as the test for
// whether grabs are possible at all.
Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
}

// The modifier bit that Num_Lock sets on this keyboard (usually Mod2).
unsigned find_num_lock_mask(Display* dpy) {
  unsigned mask = 0;
  KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return Mod2Mask;
  // The map has eight rows, one per modifier bit, of max_keypermod keycodes each. With four per
  // row, a match at index 17 lies in row 4 and gives 1 << 4, which is Mod2Mask. Unused slots hold
  // 0, so a keyboard without Num_Lock (nl is 0) must not be compared, or it would match them.
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (nl && map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

}  // namespace

// One shortcut the X server has accepted. The keycode and mods are what events are matched against
// and what the ungrab must repeat; pressed is true between the reported press and its release.
struct ShortcutGrabber::Grab {
  Shortcut shortcut;
  KeyCode keycode = 0;
  unsigned mods = 0;
  bool pressed = false;
};

ShortcutGrabber::ShortcutGrabber(BackendHost* host) : host_(host) {}

ShortcutGrabber::~ShortcutGrabber() {
  (void)ungrab_all();  // never fails; the X server drops our grabs with the connection anyway
  // The filter holds a raw pointer to this object, so it must be gone before the object is. GDK
  // finds it by the same function and data pair it was added with.
  if (filter_installed_) gdk_window_remove_filter(nullptr, filter, this);
}

// Checks run from cheap to costly, and nothing is recorded until the server has accepted the grab,
// so an error leaves the list of grabs as it was.
Status ShortcutGrabber::grab(const Shortcut& shortcut) {
  GdkDisplay* gd = gdk_display_get_default();
  Display* dpy = x_display();
  if (!dpy) {
    return make_error(
        "global shortcuts need an X11 display; this session (Wayland or none) offers no system-wide key grab");
  }
  unsigned sym = keysym_for_key(shortcut.key);
  if (!sym) return make_error("the key '" + shortcut.key + "' cannot be used for a global shortcut");
  KeyCode code = XKeysymToKeycode(dpy, sym);
  if (!code) return make_error("no key on this keyboard produces '" + shortcut.key + "'");
  unsigned mods = x_modifiers(shortcut.modifiers);
  // Compared by keycode, not by name, because events carry only keycodes. The check has to be made
  // here: X lets one client repeat its own grab without an error.
  for (auto& g : grabs_)
    if (g->keycode == code && g->mods == mods)
      return make_error("the shortcut " + shortcut.to_string() + " is already registered");

  // Done with the first grab and kept until destruction, even when every grab is released in
  // between; later grabs reuse the Num Lock mask found here.
  if (!filter_installed_) {
    num_lock_mask_ = find_num_lock_mask(dpy);
    Bool supported = False;
    // Without detectable auto-repeat a held key reports a release before every repeated press.
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    gdk_window_add_filter(nullptr, filter, this);
    filter_installed_ = true;
  }
  ::Window root = DefaultRootWindow(dpy);
  // The grab matches exact modifier states, so it is repeated with Caps Lock and Num Lock on.
  const unsigned extra[] = {0, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  gdk_x11_display_error_trap_push(gd);
  // owner_events False: while the grab is active the keys report to the root window even when
  // one of our own windows has the focus, so the filter below sees every press.
  for (unsigned e : extra) XGrabKey(dpy, code, mods | e, root, False, GrabModeAsync, GrabModeAsync);
  // X errors arrive asynchronously. The sync makes the server answer all four requests while the
  // trap is still in place; without it a refusal could surface later, outside the trap.
  XSync(dpy, False);
  int err = gdk_x11_display_error_trap_pop(gd);
  if (err) {
    gdk_x11_display_error_trap_push(gd);
    // Some of the four variants may have been granted before one was refused, so all are released.
    // Releasing one that was not held does no harm.
    for (unsigned e : extra) XUngrabKey(dpy, code, mods | e, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (err == BadAccess)
      return make_error("the shortcut " + shortcut.to_string() + " is already taken by another application");
    return make_error("the X server refused the key grab for " + shortcut.to_string() + " (X error " +
                      std::to_string(err) + ")");
  }
  auto g = std::make_unique<Grab>();
  g->shortcut = shortcut;
  g->keycode = code;
  g->mods = mods;
  grabs_.push_back(std::move(g));
  return {};
}

// Releases every key and forgets every shortcut. With no X display the list is still cleared, and
// an empty list costs no round trip to the server.
Status ShortcutGrabber::ungrab_all() {
  Display* dpy = x_display();
  if (dpy && !grabs_.empty()) {
    GdkDisplay* gd = gdk_display_get_default();
    ::Window root = DefaultRootWindow(dpy);
    // Must be the same four lock combinations that grab() used, or some variants would stay
    // grabbed.
    const unsigned extra[] = {0, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
    gdk_x11_display_error_trap_push(gd);
    for (auto& g : grabs_)
      for (unsigned e : extra) XUngrabKey(dpy, g->keycode, g->mods | e, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }
  grabs_.clear();
  return {};
}

GdkFilterReturn ShortcutGrabber::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  return static_cast<ShortcutGrabber*>(data)->handle(xevent);
}

// Turns raw X key events into Pressed and Released reports, at most one of each per physical
// press. Events that belong to no grab go on to GDK; matched ones are removed.
GdkFilterReturn ShortcutGrabber::handle(void* raw) {
  auto* ev = static_cast<XEvent*>(raw);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  XKeyEvent& k = ev->xkey;
  if (k.window != k.root) return GDK_FILTER_CONTINUE;  // our grabs report on the root window
  // The four bits x_modifiers() can set. Masking drops the lock bits: Ctrl+Shift with Num Lock on
  // arrives as 4 + 1 + 16 = 21, and the mask leaves 5, equal to the stored mods.
  unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  for (auto& g : grabs_) {
    if (g->keycode != k.keycode) continue;
    if (ev->type == KeyPress) {
      if ((k.state & relevant) != g->mods) continue;
      if (g->pressed) return GDK_FILTER_REMOVE;  // auto-repeat
      g->pressed = true;
      // Copied, and followed by an immediate return, so that neither the entry nor the loop is
      // touched again should the host's handler change the list of grabs.
      Shortcut s = g->shortcut;
      if (host_) host_->shortcut_event(s, ShortcutState::Pressed);
      return GDK_FILTER_REMOVE;
    }
    // The user may let go of a modifier first: a release matches the pressed key alone.
    if (!g->pressed) continue;
    // Cleared before the host is told, so the next press counts as a new one.
    g->pressed = false;
    Shortcut s = g->shortcut;
    if (host_) host_->shortcut_event(s, ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace fw::gtk
