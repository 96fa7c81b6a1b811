/*
 * Turns hardware acceleration off in a webview's settings when no usable DRM render node is found.
 * The answer comes from one scan of /dev/dri, kept for the life of the process, and the
 * environment overrides are looked at before that scan is ever needed.
 */
#include "gtk/gtk_rendering.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace fw::gtk {

namespace {

// The kernel driver behind a render node, "" when it cannot be told.
std::string driver_of(const char* node) {
  std::string link = std::string("/sys/class/drm/") + node + "/device/driver";
  char target[256];
  // readlink writes no terminator, so one byte of the buffer is kept back for it. A target ending
  // in "/drivers/i915" gives "i915".
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  return base ? base + 1 : target;
}

bool probe_render_nodes() {
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "renderD", 7) != 0) continue;
    // vgem only shares buffers: it has no rendering engine behind it.
    if (driver_of(e->d_name) == "vgem") continue;
    std::string path = std::string("/dev/dri/") + e->d_name;
    // Opening read-write shows that this user may use the node; one that is listed but refuses is
    // passed over.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    found = true;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool gpu_render_node_available() {
  static const bool available = probe_render_nodes();
  return available;
}

void apply_rendering_policy(WebKitSettings* settings) {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || std::getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return;
  if (!gpu_render_node_available())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace fw::gtk
