/*
 * Keeps window geometry in a JSON file with one object per window label, and fits a geometry to
 * the monitors present. Loading turns an unusable entry into no value. Saving merges into what the
 * file holds and replaces it through a temporary file; it returns nothing, so a failure there is
 * silent. fit_to_monitors touches no file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/app_core.hpp"

namespace fw::detail {
namespace {

Json read_file_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so
  // broken text reads like a missing file.
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

}  // namespace

std::optional<Geometry> load_window_state(const std::filesystem::path& file, const std::string& label) {
  Json all = read_file_json(file);
  auto it = all.find(label);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const Json& e = *it;
  auto num = [&](const char* k) -> std::optional<int> {
    auto f = e.find(k);
    if (f == e.end() || !f->is_number_integer()) return std::nullopt;
    return f->get<int>();
  };
  auto w = num("width"), h = num("height"), x = num("x"), y = num("y");
  if (!w || !h || !x || !y || *w <= 0 || *h <= 0) return std::nullopt;
  Geometry g{*x, *y, *w, *h, false, false};
  if (auto f = e.find("maximized"); f != e.end() && f->is_boolean()) g.maximized = f->get<bool>();
  if (auto f = e.find("fullscreen"); f != e.end() && f->is_boolean()) g.fullscreen = f->get<bool>();
  return g;
}

void save_window_state(const std::filesystem::path& file, const std::string& label, const Geometry& g,
                       uint32_t flags) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  Json all = read_file_json(file);
  // Starting from the stored entry keeps the values whose flags are not set.
  Json entry = all.contains(label) && all[label].is_object() ? all[label] : Json::object();
  if ((flags & kStateSize) && !g.maximized && !g.fullscreen) {
    entry["width"] = g.width;
    entry["height"] = g.height;
  }
  if ((flags & kStatePosition) && !g.maximized && !g.fullscreen) {
    entry["x"] = g.x;
    entry["y"] = g.y;
  }
  // A maximized or full-screen window keeps the normal size it had before.
  if (!entry.contains("width")) {
    entry["width"] = g.width;
    entry["height"] = g.height;
    entry["x"] = g.x;
    entry["y"] = g.y;
  }
  if (flags & kStateMaximized) entry["maximized"] = g.maximized;
  if (flags & kStateFullscreen) entry["fullscreen"] = g.fullscreen;
  all[label] = entry;
  std::string text = all.dump(2) + "\n";

  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

Geometry fit_to_monitors(Geometry g, const std::vector<MonitorArea>& monitors, bool* position_usable) {
  *position_usable = true;
  if (monitors.empty()) return g;
  // The window's position counts as visible when a sizeable part of its top edge (where the user
  // grabs it) lies on some monitor.
  const MonitorArea* home = nullptr;
  for (const MonitorArea& m : monitors) {
    int left = std::max(g.x, m.x), right = std::min(g.x + g.width, m.x + m.width);
    bool top_inside = g.y >= m.y && g.y < m.y + m.height;
    // The overlap is negative when the two do not meet. On a monitor spanning x 0 to 1920, a
    // window 800 wide at x 1870 shows 50 pixels and counts; at 1900 it shows 20 and does not. A
    // window narrower than 50 must fit whole.
    if (top_inside && right - left >= std::min(g.width, 50)) {
      home = &m;
      break;
    }
  }
  if (!home) {
    *position_usable = false;
    // The first monitor then only limits the size; x and y come back unchanged, so the caller has
    // to look at position_usable.
    home = &monitors.front();
  }
  g.width = std::min(g.width, home->width);
  g.height = std::min(g.height, home->height);
  return g;
}

}  // namespace fw::detail
