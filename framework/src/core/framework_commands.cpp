// The framework's own commands ("plugin:<module>|<command>"), run after the permission grant has
// admitted the call. They run on the main thread, where the bridge delivers calls; the updater's
// two commands block on the network and the image commands decode and copy megabytes of pixels,
// so those move to the async runtime.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <pwd.h>

#include "core/app_core.hpp"

namespace fw::detail {

namespace {

// The references are borrowed: a Ctx is good for the length of one handler call. A handler that
// goes on later must take its own hold of what it needs, as on_worker does.
struct Ctx {
  AppCore& core;
  const std::shared_ptr<Window>& window;
  CommandCall& call;
};

using Handler = void (*)(Ctx&);

// ------------------------------------------------------------------------- argument reading

std::string invalid(const CommandCall& call, std::string_view key, std::string_view why) {
  // For key "rid" of "plugin:image|size" this can give: invalid args `rid` for command
  // `plugin:image|size`: expected an integer.
  return "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: " + std::string(why);
}

// The named member, or null when absent. A bytes body has no members.
const Json* member(const CommandCall& call, const char* key) {
  if (call.is_bytes()) return nullptr;
  const Json& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer leads into the call's own arguments, so it must not outlive the call or be used
  // after the call is moved.
  return it == args.end() ? nullptr : &*it;
}

Result<std::string> need_string(const CommandCall& call, const char* key) {
  // A bytes body gets its own message, because member() would make it look like a missing key. An
  // explicit null is present and fails the string test below.
  if (call.is_bytes())
    return make_error(invalid(call, key, "command " + call.name() + " expected a value for key " + key +
                                             " but the IPC call used a bytes payload"));
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_string()) return make_error(invalid(call, key, "expected a string"));
  return v->get<std::string>();
}

// Absent and null both give an empty optional, which is a success; a value of another type is an
// error rather than being ignored.
Result<std::optional<std::string>> opt_string(const CommandCall& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return make_error(invalid(call, key, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<int64_t> need_int(const CommandCall& call, const char* key, int64_t lo, int64_t hi) {
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_number_integer()) return make_error(invalid(call, key, "expected an integer"));
  // A value above hi is replaced by hi + 1, which the range test refuses. Without this,
  // 18446744073709551615 would turn into -1 as an int64_t and pass for a coordinate. hi must
  // therefore be non-negative and below the int64_t maximum.
  int64_t n = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(hi) ? hi + 1 : v->get<int64_t>();
  if (n < lo || n > hi)
    return make_error(invalid(call, key, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi)));
  return n;
}

Result<bool> need_bool(const CommandCall& call, const char* key) {
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_boolean()) return make_error(invalid(call, key, "expected a boolean"));
  return v->get<bool>();
}

void answer(CommandCall& call, const OrderedJson& value) { call.resolve(value.dump()); }

void answer_status(CommandCall& call, const Status& s) {
  if (s) {
    call.resolve("null");
  } else {
    call.reject_text(s.error());
  }
}

template <class T>
void answer_result(CommandCall& call, const Result<T>& r) {
  if (r) {
    answer(call, OrderedJson(*r));
  } else {
    call.reject_text(r.error());
  }
}

// Runs the handler on the async runtime; the call, with its responder, travels with the task and
// is answered from the worker (the transports carry the answer back to the main thread).
template <Handler H>
void on_worker(Ctx& c) {
  // The move empties c.call, so nothing after this may answer through it. The shared pointers to
  // the core and the window keep both alive until the task is done.
  auto owned = std::make_shared<CommandCall>(std::move(c.call));
  c.core.handle().spawn([core = c.core.shared_from_this(), window = c.window, owned] {
    Ctx worker{*core, window, *owned};
    // The handler's usual caller is not above it on the worker, so an exception is turned into a
    // rejection and the page still gets an answer.
    try {
      H(worker);
    } catch (const std::exception& e) {
      owned->reject_text("command " + owned->name() + " failed: " + e.what());
    }
  });
}

// Expects a Ctx named c in scope and a handler returning void. var stays a Result, hence the *var
// in the handlers; on error the call is rejected and the handler ends. It expands to several
// statements, so it cannot be the lone body of an if.
#define TRY_ARG(var, expr)           \
  auto var = (expr);                 \
  if (!var) {                        \
    c.call.reject_text(var.error()); \
    return;                          \
  }

// The pointer is copied while the lock is held, so the window stays alive for the caller even if
// it leaves the map meanwhile.
std::shared_ptr<Window> find_window(AppCore& core, const std::string& label) {
  std::lock_guard lock(core.mutex);
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : it->second;
}

// Takes a snapshot, so that callers can work on the windows without holding core.mutex; a window
// added afterwards is not in it.
std::vector<std::shared_ptr<Window>> all_windows(AppCore& core) {
  std::lock_guard lock(core.mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : core.windows) out.push_back(w);
  return out;
}

// The window named by the optional `label` argument, else the calling window.
std::shared_ptr<Window> target_window(Ctx& c) {
  // Null and absent labels both mean the calling window, but an empty string is looked up like any
  // other label. A null return means that the call has been rejected, so callers must return
  // without answering again.
  auto label = opt_string(c.call, "label");
  if (!label) {
    c.call.reject_text(label.error());
    return nullptr;
  }
  if (!*label) return c.window;
  auto w = find_window(c.core, **label);
  if (!w) c.call.reject_text("window not found: " + **label);
  return w;
}

// --------------------------------------------------------------------------------------- app

void app_version(Ctx& c) { answer(c.call, c.core.ctx->package.version.to_string()); }
void app_name(Ctx& c) { answer(c.call, c.core.ctx->package.name); }
void app_identifier(Ctx& c) { answer(c.call, c.core.ctx->config.identifier); }

// Stops at the first window that fails; the windows before it stay shown. With no windows the call
// succeeds.
void app_show(Ctx& c) {
  for (auto& w : all_windows(c.core))
    if (Status s = w->show(); !s) return c.call.reject_text(s.error());
  c.call.resolve("null");
}

void app_hide(Ctx& c) {
  for (auto& w : all_windows(c.core))
    if (Status s = w->hide(); !s) return c.call.reject_text(s.error());
  c.call.resolve("null");
}

void app_exit(Ctx& c) {
  int code = 0;
  // An absent code means 0. An explicit null counts as present and is refused by need_int, which
  // also holds the value to 32 bits so that the cast keeps it.
  if (member(c.call, "code")) {
    TRY_ARG(n, need_int(c.call, "code", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    code = static_cast<int>(*n);
  }
  // Answered first, because after exit() there may be no page or loop left to take the answer.
  c.call.resolve("null");
  c.core.handle().exit(code);
}

void app_restart(Ctx& c) {
  c.call.resolve("null");
  c.core.handle().restart();
}

// ------------------------------------------------------------------------------------- event

// Event names reach a script: only a plain alphabet is allowed in them.
Result<std::string> event_name(const CommandCall& call) {
  // Checks run from the type to emptiness to the alphabet, and the first that fails gives its
  // reason. "tab/open:1" passes; "my event" fails on the blank.
  auto name = need_string(call, "event");
  if (!name) return name;
  if (name->empty()) return make_error(invalid(call, "event", "an event name cannot be empty"));
  for (char ch : *name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok)
      return make_error(invalid(call, "event", "event names may only hold letters, digits, '-', '/', ':' and '_'"));
  }
  return name;
}

// dump() quotes the name and writes the payload as a JavaScript value: "tick" and 3 give
// window.dispatchEvent(new CustomEvent("tick", { detail: 3 }));
std::string event_script(const std::string& name, const Json& payload) {
  return "window.dispatchEvent(new CustomEvent(" + Json(name).dump() + ", { detail: " + payload.dump() + " }));";
}

Json payload_of(const CommandCall& call) {
  const Json* p = member(call, "payload");
  return p ? *p : Json();
}

// Sends one script to every window in the map, with no exception for the one that called, and
// answers null whatever the single evals returned.
void event_emit(Ctx& c) {
  TRY_ARG(name, event_name(c.call));
  std::string script = event_script(*name, payload_of(c.call));
  // eval fails only once the loop has ended, when no page is left to hear the event.
  for (auto& w : all_windows(c.core)) (void)w->eval(script);
  c.call.resolve("null");
}

// Both arguments are checked before the window is looked up. Unlike event_emit, an unknown target
// or a failed eval is reported to the caller.
void event_emit_to(Ctx& c) {
  TRY_ARG(target, need_string(c.call, "target"));
  TRY_ARG(name, event_name(c.call));
  auto w = find_window(c.core, *target);
  if (!w) return c.call.reject_text("window not found: " + *target);
  answer_status(c.call, w->eval(event_script(*name, payload_of(c.call))));
}

// ------------------------------------------------------------------------ image and resources

// Decoded images held for the pages, by resource id. Ids are never reused, and an entry belongs
// to the application that made it, so a page cannot reach another application's resources.
struct Resources {
  // Guards next and entries, which the main thread and the workers both use.
  std::mutex mutex;
  uint32_t next = 1;
  struct Entry {
    // Weak, so that an open image does not keep its application alive; once the owner is gone the
    // entry stays behind until image_from_bytes sweeps it out.
    std::weak_ptr<AppCore> owner;
    // Shared, so a handler that fetched the image can go on reading it after resources_close has
    // erased the entry.
    std::shared_ptr<const Image> image;
  };
  std::map<uint32_t, Entry> entries;
};

Resources& resources() {
  // Since it is not deleted, no destructor runs at process exit while a worker may still be
  // holding the mutex. The first call may come from any thread, because initialising a local
  // static is synchronised.
  static Resources* r = new Resources();  // outlives every application
  return *r;
}

constexpr size_t kMaxResourcesPerApp = 256;
// What the open images of one application may hold together (four of the largest): without it a
// page could hold 256 images of 64 MiB each.
constexpr uint64_t kMaxPixelsPerApp = 4 * Image::kMaxPixels;

// Null means that the call has been rejected. The lock covers the lookup; the caller uses the
// image after it is released.
std::shared_ptr<const Image> image_by_rid(Ctx& c) {
  auto rid = need_int(c.call, "rid", 1, std::numeric_limits<uint32_t>::max());
  if (!rid) {
    c.call.reject_text(rid.error());
    return nullptr;
  }
  Resources& r = resources();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(static_cast<uint32_t>(*rid));
  // An expired owner locks to null, which cannot equal &c.core, so entries of ended applications
  // count as not found. Foreign and unknown ids get the same message.
  if (it == r.entries.end() || it->second.owner.lock().get() != &c.core) {
    c.call.reject_text("resource " + std::to_string(*rid) + " not found");
    return nullptr;
  }
  return it->second.image;
}

void image_from_bytes(Ctx& c) {
  std::vector<uint8_t> bytes;
  if (c.call.is_bytes()) {
    bytes = c.call.bytes();
  } else if (const Json* v = member(c.call, "bytes"); v && v->is_array()) {
    for (const Json& b : *v) {
      // The JSON parser stores non-negative integers as unsigned, so this also refuses -1 and 1.5,
      // not just 256.
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
        return c.call.reject_text(invalid(c.call, "bytes", "expected an array of bytes"));
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
  } else {
    return c.call.reject_text(invalid(c.call, "bytes", "expected the PNG file as a bytes body or an array of bytes"));
  }
  // Decoding is done before the lock is taken, so a large image does not hold up other calls that
  // need the table.
  auto decoded = Image::from_png(bytes.data(), bytes.size());
  if (!decoded) return c.call.reject_text(decoded.error());
  auto image = std::make_shared<const Image>(std::move(*decoded));

  Resources& r = resources();
  uint32_t rid;
  {
    std::lock_guard lock(r.mutex);
    size_t mine = 0;
    // Starts with the new image, so the limit is tested on the total as it would be after the
    // insert. The cast makes the product a 64-bit one.
    uint64_t pixels = uint64_t{image->width} * image->height;
    // Counts this application's images and drops entries whose owner has ended. erase() returns
    // the next entry, which is why the loop steps by hand.
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      auto owner = it->second.owner.lock();
      if (!owner) {
        it = r.entries.erase(it);
        continue;
      }
      if (owner.get() == &c.core) {
        ++mine;
        pixels += uint64_t{it->second.image->width} * it->second.image->height;
      }
      ++it;
    }
    // Both refusals come before the id is taken, so a refused image uses up no id and is freed on
    // return. The 256th image is accepted and the next refused.
    if (mine >= kMaxResourcesPerApp) return c.call.reject_text("too many open resources; close some first");
    if (pixels > kMaxPixelsPerApp)
      return c.call.reject_text("the open images hold more than " + std::to_string(kMaxPixelsPerApp) +
                                " pixels together; close some first");
    rid = r.next++;
    r.entries[rid] = {c.core.weak_from_this(), image};
  }
  answer(c.call, OrderedJson{{"rid", rid}, {"width", image->width}, {"height", image->height}});
}

void image_size(Ctx& c) {
  if (auto img = image_by_rid(c)) answer(c.call, OrderedJson{{"width", img->width}, {"height", img->height}});
}

// The pixels as raw bytes (width * height * 4, RGBA): the page receives an ArrayBuffer. A JSON
// array of numbers would cost tens of bytes per pixel and seconds to build.
void image_rgba(Ctx& c) {
  if (auto img = image_by_rid(c)) c.call.resolve_bytes(std::string(img->rgba.begin(), img->rgba.end()));
}

// Lookup and erase share one lock, so of two closes for the same id one succeeds and the other is
// told "not found".
void resources_close(Ctx& c) {
  TRY_ARG(rid, need_int(c.call, "rid", 1, std::numeric_limits<uint32_t>::max()));
  Resources& r = resources();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(static_cast<uint32_t>(*rid));
  if (it == r.entries.end() || it->second.owner.lock().get() != &c.core)
    return c.call.reject_text("resource " + std::to_string(*rid) + " not found");
  r.entries.erase(it);
  c.call.resolve("null");
}

// -------------------------------------------------------------------------------- tray and menu

TrayItemPtr tray_arg(Ctx& c, const char* key) {
  // Both failures, a bad argument and an unknown id, are answered here, so a null return tells the
  // caller to stop.
  auto id = need_string(c.call, key);
  if (!id) {
    c.call.reject_text(id.error());
    return nullptr;
  }
  auto tray = c.core.handle().tray_by_id(*id);
  if (!tray) c.call.reject_text("menu-bar item not found: " + *id);
  return tray;
}

// Lets a page ask whether an item exists: an unknown id resolves to null instead of being
// rejected.
void tray_get_by_id(Ctx& c) {
  TRY_ARG(id, need_string(c.call, "id"));
  auto tray = c.core.handle().tray_by_id(*id);
  answer(c.call, tray ? OrderedJson(tray->id()) : OrderedJson());
}

void tray_tooltip(Ctx& c) {
  if (auto tray = tray_arg(c, "id")) {
    auto t = tray->tooltip();
    answer(c.call, t ? OrderedJson(*t) : OrderedJson());
  }
}

void tray_set_tooltip(Ctx& c) {
  auto tray = tray_arg(c, "id");
  if (!tray) return;
  TRY_ARG(text, need_string(c.call, "tooltip"));
  answer_status(c.call, tray->set_tooltip(*text));
}

MenuItemPtr menu_item_arg(Ctx& c) {
  auto tray = need_string(c.call, "tray");
  // The first error is carried into id, so one test covers both arguments; past it, tray and id
  // both hold values.
  auto id = tray ? need_string(c.call, "id") : Result<std::string>(Error{tray.error()});
  if (!id) {
    c.call.reject_text(id.error());
    return nullptr;
  }
  {
    // The lock covers the scan and is dropped before the rejection. The returned pointer is a
    // copy, so the item stays alive without it.
    std::lock_guard lock(c.core.mutex);
    auto menu = c.core.tray_menus.find(*tray);
    if (menu != c.core.tray_menus.end())
      for (const MenuItemPtr& item : menu->second)
        if (item->id() == *id) return item;
  }
  c.call.reject_text("menu item not found: " + *id + " in menu-bar item " + *tray);
  return nullptr;
}

void menu_items(Ctx& c) {
  TRY_ARG(tray, need_string(c.call, "tray"));
  // The list is copied under the lock so that the items are queried, and the JSON is built,
  // without holding core.mutex.
  std::vector<MenuItemPtr> items;
  {
    std::lock_guard lock(c.core.mutex);
    auto menu = c.core.tray_menus.find(*tray);
    if (menu == c.core.tray_menus.end()) return c.call.reject_text("menu-bar item not found: " + *tray);
    items = menu->second;
  }
  OrderedJson list = OrderedJson::array();
  for (const MenuItemPtr& item : items) {
    list.push_back(OrderedJson{{"id", item->id()},
                               {"text", item->text()},
                               {"enabled", item->enabled()},
                               {"accelerator", item->accelerator() ? OrderedJson(*item->accelerator()) : OrderedJson()}});
  }
  answer(c.call, list);
}

void menu_text(Ctx& c) {
  if (auto item = menu_item_arg(c)) answer(c.call, item->text());
}

void menu_is_enabled(Ctx& c) {
  if (auto item = menu_item_arg(c)) answer(c.call, item->enabled());
}

void menu_set_text(Ctx& c) {
  auto item = menu_item_arg(c);
  if (!item) return;
  TRY_ARG(text, need_string(c.call, "text"));
  answer_status(c.call, item->set_text(*text));
}

void menu_set_enabled(Ctx& c) {
  auto item = menu_item_arg(c);
  if (!item) return;
  TRY_ARG(enabled, need_bool(c.call, "enabled"));
  answer_status(c.call, item->set_enabled(*enabled));
}

// -------------------------------------------------------------------------------------- path

namespace fs = std::filesystem;

// An unset, empty or relative variable gives nullopt. An empty value fails because its first
// character is the terminator.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // The base-directory rules ignore relative values.
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// HOME wins over the password database. The entry's text is copied into a path at once, since
// getpwuid returns storage that later calls may overwrite.
std::optional<fs::path> home_dir() {
  if (auto h = env_dir("HOME")) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

// With XDG_CACHE_HOME unset and a home of "/home/u", ".cache" gives "/home/u/.cache". No usable
// home leaves nothing to build on, and nullopt is returned.
std::optional<fs::path> base_dir(const char* env, const char* fallback_under_home) {
  if (auto d = env_dir(env)) return d;
  if (auto h = home_dir()) return *h / fallback_under_home;
  return std::nullopt;
}

std::optional<fs::path> directory(AppCore& core, std::string_view name) {
  const std::string& id = core.ctx->config.identifier;
  auto under = [&](std::optional<fs::path> base) { return base ? std::optional<fs::path>(*base / id) : base; };
  if (name == "home") return home_dir();
  if (name == "config") return base_dir("XDG_CONFIG_HOME", ".config");
  if (name == "data") return base_dir("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return base_dir("XDG_CACHE_HOME", ".cache");
  if (name == "state") return base_dir("XDG_STATE_HOME", ".local/state");
  if (name == "temp") return env_dir("TMPDIR").value_or(fs::path("/tmp"));
  if (name == "resource") return core.backend->resource_dir();
  if (name == "appConfig") return under(base_dir("XDG_CONFIG_HOME", ".config"));
  if (name == "appData") return under(base_dir("XDG_DATA_HOME", ".local/share"));
  if (name == "appCache") return under(base_dir("XDG_CACHE_HOME", ".cache"));
  if (name == "appState") return core.backend->state_dir(id);
  if (name == "appLog") {
    auto state = core.backend->state_dir(id);
    return state ? std::optional<fs::path>(*state / "logs") : state;
  }
  return std::nullopt;
}

void path_resolve_directory(Ctx& c) {
  TRY_ARG(name, need_string(c.call, "directory"));
  // Kept in step by hand with directory(): a name added in one place alone ends in one of the two
  // rejections below.
  static constexpr const char* kKnown[] = {"home",      "config",  "data",     "cache",    "state",
                                           "temp",      "resource", "appConfig", "appData", "appCache",
                                           "appState",  "appLog"};
  bool known = false;
  for (const char* k : kKnown) known = known || *name == k;
  if (!known) return c.call.reject_text("unknown directory: " + *name);
  auto dir = directory(c.core, *name);
  if (!dir) return c.call.reject_text("the " + *name + " directory is not known on this system");
  answer(c.call, dir->lexically_normal().string());
}

void path_join(Ctx& c) {
  const Json* parts = member(c.call, "paths");
  if (!parts || !parts->is_array())
    return c.call.reject_text(invalid(c.call, "paths", "expected an array of strings"));
  fs::path out;
  // A part that starts with '/' replaces what was joined before it: ["/a", "b", "../c"] gives
  // "/a/c", but ["/a", "/b"] gives "/b".
  for (const Json& p : *parts) {
    if (!p.is_string()) return c.call.reject_text(invalid(c.call, "paths", "expected an array of strings"));
    out /= p.get<std::string>();
  }
  answer(c.call, out.empty() ? std::string(".") : out.lexically_normal().string());
}

void path_normalize(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  // Works on the text without reading the disk, so "/a/link/.." gives "/a/" even when link is a
  // symbolic link. A trailing '/' is kept.
  answer(c.call, p->empty() ? std::string(".") : fs::path(*p).lexically_normal().string());
}

// Trailing separators name the same entry ("/a/b/" is "/a/b").
fs::path without_trailing_slash(const std::string& p) {
  // Stops at one character so that the root "/" is not stripped to an empty path.
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

void path_dirname(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  // Without the stripping, parent_path() of "/a/b/" would be "/a/b"; with it the answer is "/a". A
  // bare name has an empty parent and gives ".".
  fs::path parent = without_trailing_slash(*p).parent_path();
  answer(c.call, parent.empty() ? std::string(".") : parent.string());
}

void path_basename(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  TRY_ARG(ext, opt_string(c.call, "ext"));
  std::string base = without_trailing_slash(*p).filename().string();
  // The suffix goes if something is left in front of it: "a.txt" less ".txt" is "a", while ".txt"
  // stays whole. A suffix without a dot is cut in the same way, "a.txt" less "txt" giving "a.".
  if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
    base.resize(base.size() - (*ext)->size());
  answer(c.call, base);
}

void path_extname(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  std::string ext = without_trailing_slash(*p).extension().string();
  // substr(1) drops the dot and needs a non-empty string, hence the test; "a.tar.gz" gives "gz",
  // and ".profile" has no extension.
  answer(c.call, ext.empty() ? std::string() : ext.substr(1));
}

void path_is_absolute(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  answer(c.call, fs::path(*p).is_absolute());
}

// ----------------------------------------------------------------------------- webview, window

void webview_url(Ctx& c) { answer_result(c.call, c.window->url()); }

void webview_navigate(Ctx& c) {
  TRY_ARG(url, need_string(c.call, "url"));
  answer_status(c.call, c.window->navigate(*url));
}

void webview_toggle_devtools(Ctx& c) { answer_status(c.call, c.window->toggle_devtools()); }

// The member function is a template argument, not a run-time one, so an instance is a plain
// function that fits Handler and needs no captured state.
template <Result<bool> (Window::*Query)()>
void window_flag(Ctx& c) {
  if (auto w = target_window(c)) answer_result(c.call, ((*w).*Query)());
}

void window_title(Ctx& c) {
  if (auto w = target_window(c)) answer_result(c.call, w->title());
}

void window_url(Ctx& c) {
  if (auto w = target_window(c)) answer_result(c.call, w->url());
}

void window_outer_position(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  answer(c.call, OrderedJson{{"x", g->x}, {"y", g->y}});
}

void window_outer_size(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  answer(c.call, OrderedJson{{"width", g->width}, {"height", g->height}});
}

void window_available_monitors(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  std::vector<MonitorArea> monitors;
  // The list is filled through a reference to a local, so it is read once run_on_main has
  // returned. A failure there is rejected, to keep it apart from an empty list.
  Status s = run_on_main(&c.core, [&] { monitors = w->impl()->monitors(); });
  if (!s) return c.call.reject_text(s.error());
  OrderedJson list = OrderedJson::array();
  for (const MonitorArea& m : monitors)
    list.push_back(OrderedJson{{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}});
  answer(c.call, list);
}

void window_toggle_maximize(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  // The new state is the opposite of this answer, so a failed query is rejected instead of being
  // guessed at.
  auto maximized = w->is_maximized();
  if (!maximized) return c.call.reject_text(maximized.error());
  answer_status(c.call, w->set_maximized(!*maximized));
}

template <Status (Window::*Action)()>
void window_action(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, ((*w).*Action)());
}

void window_maximize(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, w->set_maximized(true));
}

void window_unmaximize(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, w->set_maximized(false));
}

void window_set_title(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  TRY_ARG(title, need_string(c.call, "title"));
  Status result;
  Status s = run_on_main(&c.core, [&] { result = w->impl()->set_title(*title); });
  // s tells whether the lambda was run, result what it got from set_title. result counts if s is a
  // success; a failed hop is reported by itself.
  answer_status(c.call, s ? result : s);
}

// 1 << 20 is 1048576; need_int holds coordinates and sizes to it, so the casts to int below cannot
// lose anything.
constexpr int64_t kCoordLimit = 1 << 20;

void window_set_position(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  TRY_ARG(x, need_int(c.call, "x", -kCoordLimit, kCoordLimit));
  TRY_ARG(y, need_int(c.call, "y", -kCoordLimit, kCoordLimit));
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  // The rest of the geometry goes back as it was read, so a move leaves the size alone.
  g->x = static_cast<int>(*x);
  g->y = static_cast<int>(*y);
  answer_status(c.call, w->set_geometry(*g));
}

void window_set_size(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  TRY_ARG(width, need_int(c.call, "width", 1, kCoordLimit));
  TRY_ARG(height, need_int(c.call, "height", 1, kCoordLimit));
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  g->width = static_cast<int>(*width);
  g->height = static_cast<int>(*height);
  answer_status(c.call, w->set_geometry(*g));
}

// ---------------------------------------------------------------------------- global shortcut

void shortcut_register(Ctx& c) {
  TRY_ARG(text, need_string(c.call, "shortcut"));
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  auto parsed = shortcuts->parse(*text);
  if (!parsed) return c.call.reject_text(parsed.error());
  answer_status(c.call, shortcuts->register_shortcut(*parsed));
}

void shortcut_unregister_all(Ctx& c) {
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  answer_status(c.call, shortcuts->unregister_all());
}

void shortcut_is_registered(Ctx& c) {
  TRY_ARG(text, need_string(c.call, "shortcut"));
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  auto parsed = shortcuts->parse(*text);
  if (!parsed) return c.call.reject_text(parsed.error());
  bool found = false;
  // Compares parsed shortcuts rather than text, so two spellings that parse to equal values match.
  // Asking about an unregistered one gives false, not an error.
  for (const Shortcut& s : shortcuts->registered()) found = found || s == *parsed;
  answer(c.call, found);
}

// ------------------------------------------------------------------------------- notification

void notification_is_permission_granted(Ctx& c) { answer(c.call, c.core.notification.has_value()); }

// Registration decides: nothing is asked of the user, and a missing plugin is a rejection here,
// whereas is_permission_granted answers false for it.
void notification_request_permission(Ctx& c) {
  if (!c.core.notification) return c.call.reject_text("the notification plugin is not registered");
  answer(c.call, "granted");
}

void notification_notify(Ctx& c) {
  TRY_ARG(title, need_string(c.call, "title"));
  TRY_ARG(body, opt_string(c.call, "body"));
  auto notifications = c.core.handle().notifications();
  if (!notifications) return c.call.reject_text(notifications.error());
  answer_status(c.call, notifications->show(*title, body->value_or("")));
}

// ------------------------------------------------------------------------------------ updater

OrderedJson update_record(const Update& u) {
  // notes and pubDate are sent as null when missing, so a page finds the same four keys in either
  // case.
  return OrderedJson{{"version", u.version},
                     {"currentVersion", u.current_version},
                     {"notes", u.notes ? OrderedJson(*u.notes) : OrderedJson()},
                     {"pubDate", u.pub_date ? OrderedJson(*u.pub_date) : OrderedJson()}};
}

// Runs the network part on the async runtime; the call travels with the task.
void updater_task(Ctx& c, bool install) {
  // c.call is moved from here on, so the task answers through owned, once on each of its return
  // paths.
  auto owned = std::make_shared<CommandCall>(std::move(c.call));
  AppHandle handle = c.core.handle();
  handle.spawn([owned, handle, install] {
    auto builder = handle.updater_builder();
    if (!builder) return owned->reject_text(builder.error());
    auto updater = builder->build();
    if (!updater) return owned->reject_text(updater.error());
    auto offered = updater->check();
    if (!offered) return owned->reject_text(offered.error());
    // No update on offer is a normal outcome, sent as null rather than as a rejection.
    if (!*offered) return owned->resolve("null");
    Update& update = **offered;
    // A failed install rejects the call, so a record is sent when the download and install went
    // through or were not asked for.
    if (install) {
      if (Status s = update.download_and_install(); !s) return owned->reject_text(s.error());
    }
    OrderedJson record = update_record(update);
    // Set for an install alone; a check leaves the key out instead of sending false.
    if (install) record["installed"] = true;
    owned->resolve(record.dump());
  });
}

void updater_check(Ctx& c) { updater_task(c, false); }
void updater_download_and_install(Ctx& c) { updater_task(c, true); }

// ------------------------------------------------------------------------------- window state

void window_state_save(Ctx& c) {
  if (!c.core.window_state_file()) return c.call.reject_text("the window-state plugin is not registered");
  c.core.save_all_window_states();
  c.call.resolve("null");
}

void window_state_filename(Ctx& c) {
  if (!c.core.window_state) return c.call.reject_text("the window-state plugin is not registered");
  answer(c.call, c.core.window_state->filename);
}

// True means that a saved geometry was applied, false that none is held for the label. The lookup
// uses the target window's label, which need not be the calling window's.
void window_state_restore(Ctx& c) {
  auto file = c.core.window_state_file();
  if (!file) return c.call.reject_text("the window-state plugin is not registered");
  auto w = target_window(c);
  if (!w) return;
  auto saved = load_window_state(*file, w->label());
  if (!saved) return c.call.resolve("false");
  auto current = w->geometry();
  if (!current) return c.call.reject_text(current.error());

  std::vector<MonitorArea> monitors;
  if (Status s = run_on_main(&c.core, [&] { monitors = w->impl()->monitors(); }); !s)
    return c.call.reject_text(s.error());
  // Starts as usable; if fit_to_monitors sets it to false, the size and state can still be
  // restored but the window stays where it is.
  bool position_usable = true;
  Geometry fitted = fit_to_monitors(*saved, monitors, &position_usable);
  uint32_t flags = c.core.window_state->state_flags;
  // A copy of the present geometry, overwritten field by field: if the flags hold position alone,
  // a 1024 by 768 window may move but stays 1024 by 768.
  Geometry g = *current;
  if (flags & kStateSize) {
    g.width = fitted.width;
    g.height = fitted.height;
  }
  if ((flags & kStatePosition) && position_usable) {
    g.x = fitted.x;
    g.y = fitted.y;
  }
  if (flags & kStateMaximized) g.maximized = fitted.maximized;
  if (flags & kStateFullscreen) g.fullscreen = fitted.fullscreen;
  Status s = w->set_geometry(g);
  if (!s) return c.call.reject_text(s.error());
  c.call.resolve("true");
}

#undef TRY_ARG

// Built on the first call and constant afterwards, so lookups need no lock. std::less<> allows a
// lookup by another string type without making a std::string key.
const std::map<std::string, Handler, std::less<>>& commands() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"plugin:app|version", app_version},
      {"plugin:app|name", app_name},
      {"plugin:app|identifier", app_identifier},
      {"plugin:app|app_show", app_show},
      {"plugin:app|app_hide", app_hide},
      {"plugin:app|exit", app_exit},
      {"plugin:app|restart", app_restart},
      {"plugin:event|emit", event_emit},
      {"plugin:event|emit_to", event_emit_to},
      {"plugin:image|from_bytes", on_worker<image_from_bytes>},
      {"plugin:image|size", image_size},
      {"plugin:image|rgba", on_worker<image_rgba>},
      {"plugin:resources|close", resources_close},
      {"plugin:menu|items", menu_items},
      {"plugin:menu|text", menu_text},
      {"plugin:menu|is_enabled", menu_is_enabled},
      {"plugin:menu|set_text", menu_set_text},
      {"plugin:menu|set_enabled", menu_set_enabled},
      {"plugin:path|resolve_directory", path_resolve_directory},
      {"plugin:path|join", path_join},
      {"plugin:path|normalize", path_normalize},
      {"plugin:path|dirname", path_dirname},
      {"plugin:path|basename", path_basename},
      {"plugin:path|extname", path_extname},
      {"plugin:path|is_absolute", path_is_absolute},
      {"plugin:tray|get_by_id", tray_get_by_id},
      {"plugin:tray|tooltip", tray_tooltip},
      {"plugin:tray|set_tooltip", tray_set_tooltip},
      {"plugin:webview|url", webview_url},
      {"plugin:webview|navigate", webview_navigate},
      {"plugin:webview|internal_toggle_devtools", webview_toggle_devtools},
      {"plugin:window|is_visible", window_flag<&Window::is_visible>},
      {"plugin:window|is_focused", window_flag<&Window::is_focused>},
      {"plugin:window|is_minimized", window_flag<&Window::is_minimized>},
      {"plugin:window|is_maximized", window_flag<&Window::is_maximized>},
      {"plugin:window|title", window_title},
      {"plugin:window|url", window_url},
      {"plugin:window|outer_position", window_outer_position},
      {"plugin:window|outer_size", window_outer_size},
      {"plugin:window|available_monitors", window_available_monitors},
      {"plugin:window|internal_toggle_maximize", window_toggle_maximize},
      {"plugin:window|show", window_action<&Window::show>},
      {"plugin:window|hide", window_action<&Window::hide>},
      {"plugin:window|set_focus", window_action<&Window::set_focus>},
      {"plugin:window|unminimize", window_action<&Window::unminimize>},
      {"plugin:window|maximize", window_maximize},
      {"plugin:window|unmaximize", window_unmaximize},
      {"plugin:window|close", window_action<&Window::close>},
      {"plugin:window|destroy", window_action<&Window::destroy>},
      {"plugin:window|set_title", window_set_title},
      {"plugin:window|set_position", window_set_position},
      {"plugin:window|set_size", window_set_size},
      {"plugin:global-shortcut|register", shortcut_register},
      {"plugin:global-shortcut|unregister_all", shortcut_unregister_all},
      {"plugin:global-shortcut|is_registered", shortcut_is_registered},
      {"plugin:notification|is_permission_granted", notification_is_permission_granted},
      {"plugin:notification|request_permission", notification_request_permission},
      {"plugin:notification|notify", notification_notify},
      {"plugin:updater|check", updater_check},
      {"plugin:updater|download_and_install", updater_download_and_install},
      {"plugin:window-state|save_window_state", window_state_save},
      {"plugin:window-state|restore_state", window_state_restore},
      {"plugin:window-state|filename", window_state_filename},
  };
  return table;
}

}  // namespace

// False means that the name is not in the table and the call is untouched, so the caller still has
// to answer it. True means that a handler took it, not that it succeeded; an on_worker or updater
// handler may answer later and leaves call moved from.
bool run_framework_command(AppCore& core, const std::shared_ptr<Window>& window, CommandCall& call) {
  auto it = commands().find(call.name());
  if (it == commands().end()) return false;
  Ctx c{core, window, call};
  it->second(c);
  return true;
}

}  // namespace fw::detail
