// Event loop, posting to the main thread, signals, per-user paths and restart.
#include "core/run_dir.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/gtk_rendering.hpp"
#include "framework/environment.hpp"
#include "framework/gtk.hpp"

#include <glib-unix.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <fstream>
#include <sstream>

namespace fw {

std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<gtk::GtkBackend>(); }

namespace gtk {

namespace {
GtkBackend* g_current = nullptr;

std::filesystem::path read_own_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable (an installed update) shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

gboolean on_exit_signal(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->host()) self->host()->request_exit(0);
  return G_SOURCE_CONTINUE;
}
}  // namespace

GtkBackend* current_backend() { return g_current; }

GdkPixbuf* pixbuf_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
  if (!rgba || width == 0 || height == 0) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height));
  if (!pb) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(px + size_t(row) * stride, rgba + size_t(row) * width * 4, size_t(width) * 4);
  return pb;
}

struct GtkBackend::Posted {
  GtkBackend* owner;
  std::function<void()> fn;
  guint id = 0;
};

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  if (g_current == this) g_current = nullptr;
}

int GtkBackend::run_loop(BackendHost& host) {
  host_ = &host;
  g_current = this;
  main_thread_ = std::this_thread::get_id();
  exe_path_ = read_own_exe();
  // What runs that were killed left behind; a run that ends through here removes its own below.
  detail::remove_stale_run_dirs(detail::run_dir_base());
  if (!exe_path_.empty()) g_set_prgname(exe_path_.filename().c_str());
  const Config& config = host.context().config;
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());

  if (!gpu_render_node_available()) {
    // Without a GPU the web process paints in software (gtk_rendering.cpp); handing its frames over
    // through shared memory instead of DMA buffers then saves WebKit's setting up of a GPU path at
    // start. Read by WebKit when the first web view is made, so set before anything of it runs; the
    // user's own setting wins.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // WebKit hands its web process the render node to allocate buffers on; unless told one, it asks
    // EGL, which loads the software GL driver into this process only to learn that there is none.
    // With no node, a device that offers no buffers says the same without that cost. A workaround,
    // set only where the user has not set it: it can go once WebKit skips the EGL probe itself when
    // the machine has no render node.
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "[fw] cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    ended_ = true;
    return 1;
  }
  // Both halves of WM_CLASS are the executable's name (as is the Wayland app id), the one text a
  // desktop entry's StartupWMClass matches whichever half a desktop compares. Set after GTK's
  // start-up, which fills in a capitalised class of its own.
  if (!exe_path_.empty()) gdk_set_program_class(exe_path_.filename().c_str());
  watch_display_loss();
  adopt_own_activation_token();
  prestart_web_view();
  guint sig_ids[3] = {g_unix_signal_add(SIGTERM, on_exit_signal, this), g_unix_signal_add(SIGINT, on_exit_signal, this),
                      g_unix_signal_add(SIGHUP, on_exit_signal, this)};

  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        self->host_->loop_ready();
        // The web views and the tray are up now; none of them may have taken the handler over.
        watch_display_loss();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  running_ = true;
  gtk_main();
  running_ = false;
  ended_ = true;
  drop_prestarted_view();
  for (guint id : sig_ids) g_source_remove(id);
  cancel_pending_posts();
  (void)take_launch_activation();  // nothing is presented any more
  shortcuts_.reset();
  // Let GTK deliver what the destroyed windows still queued (unmapping, the tray's D-Bus calls).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (private_dir_) {
    detail::remove_run_dir(*private_dir_);
    private_dir_.reset();
  }
  return exit_code_;
}

void GtkBackend::stop_loop(int code) {
  exit_code_ = code;
  if (running_) gtk_main_quit();
}

gboolean GtkBackend::run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lock(p->owner->post_mutex_);
    p->owner->pending_sources_.erase(p->id);
  }
  if (p->fn) p->fn();
  return G_SOURCE_REMOVE;
}

void GtkBackend::free_posted(gpointer data) { delete static_cast<Posted*>(data); }

bool GtkBackend::post(std::function<void()> fn) {
  std::lock_guard lock(post_mutex_);
  if (ended_) return false;
  auto* p = new Posted{this, std::move(fn)};
  p->id = g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, p, free_posted);
  pending_sources_.insert(p->id);
  return true;
}

void GtkBackend::cancel_pending_posts() {
  std::set<guint> ids;
  {
    std::lock_guard lock(post_mutex_);
    ended_ = true;
    ids.swap(pending_sources_);
  }
  // Removing a source runs its destroy notify: each closure is freed without running, so anyone
  // waiting on it learns that the loop has ended.
  for (guint id : ids) g_source_remove(id);
}

// After the loop has ended the thread that ran it still owns GTK: work asked of it there runs
// directly, and other threads are refused by post().
bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

// ----------------------------------------------------------------------------------------- paths

std::optional<std::filesystem::path> GtkBackend::state_dir(const std::string& identifier) const {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return std::nullopt;
  auto base = xdg_base_directory("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<std::filesystem::path> GtkBackend::resource_dir() const {
  std::filesystem::path exe = exe_path_.empty() ? read_own_exe() : exe_path_;
  std::error_code ec;
  if (!exe.empty() && exe.parent_path().filename() == "bin") {
    auto dir = exe.parent_path().parent_path() / "share" / exe.filename();
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
#if defined(FW_DEVELOPMENT_RESOURCE_DIR) && defined(FW_DEVELOPMENT_BINARY_DIR)
  // A development build runs from its build directory: the resources are the source tree's. A
  // copy of the same binary elsewhere (installed, packaged) never reaches into that tree.
  if (!exe.empty() && std::filesystem::equivalent(exe.parent_path(), FW_DEVELOPMENT_BINARY_DIR, ec)) {
    std::filesystem::path dev = FW_DEVELOPMENT_RESOURCE_DIR;
    if (std::filesystem::is_directory(dev, ec)) return dev;
  }
#endif
  return std::nullopt;
}

void GtkBackend::exec_restart() {
  std::filesystem::path exe = exe_path_.empty() ? read_own_exe() : exe_path_;
  if (exe.empty()) {
    std::fprintf(stderr, "[fw] restart failed: the executable's path is unknown\n");
    return;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  std::fprintf(stderr, "[fw] restart failed: execv %s: %s\n", exe.c_str(), std::strerror(errno));
}

Result<std::filesystem::path> GtkBackend::private_dir() {
  if (private_dir_) return *private_dir_;
  if (ended_) return make_error("the event loop has ended");
  private_dir_ = FW_TRY(detail::make_run_dir(detail::run_dir_base()));
  return *private_dir_;
}

// ----------------------------------------------------------------------------------- notification

Status GtkBackend::notify(const std::string& title, const std::string& body) {
  std::shared_ptr<NotificationService> service;
  {
    std::lock_guard lock(notifications_mutex_);
    if (!notifications_) {
      const Config* config = host_ ? &host_->context().config : nullptr;
      std::string app = config && !config->product_name.empty() ? config->product_name : "fw";
      notifications_ = std::make_shared<NotificationService>(this, app, config ? config->identifier : "");
    }
    service = notifications_;
  }
  return service->notify(title, body);
}

// ------------------------------------------------------------------------------------- shortcuts

Status GtkBackend::grab_shortcut(const Shortcut& shortcut) {
  if (!shortcuts_) shortcuts_ = std::make_unique<ShortcutGrabber>(host_);
  return shortcuts_->grab(shortcut);
}

Status GtkBackend::ungrab_all_shortcuts() {
  if (!shortcuts_) return {};
  return shortcuts_->ungrab_all();
}

}  // namespace gtk
}  // namespace fw
