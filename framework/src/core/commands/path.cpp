// The path module: the well-known directories, and path arithmetic on the text of paths.
#include <cstdlib>
#include <filesystem>

#include "core/commands/helpers.hpp"
#include "framework/environment.hpp"

namespace fw::detail::commands {

namespace {

namespace fs = std::filesystem;

// Gives nullopt both for a name it does not handle and for a known one with no usable base;
// path_resolve_directory tells the two apart by checking the name first.
std::optional<fs::path> directory(AppCore& core, std::string_view name) {
  const std::string& id = core.ctx->config.identifier;
  // Adds the application identifier to a base and passes an empty base through: "/home/u/.config"
  // and "demo" give "/home/u/.config/demo".
  auto under = [&](std::optional<fs::path> base) { return base ? std::optional<fs::path>(*base / id) : base; };
  if (name == "home") return home_directory();
  if (name == "config") return xdg_base_directory("XDG_CONFIG_HOME", ".config");
  if (name == "data") return xdg_base_directory("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return xdg_base_directory("XDG_CACHE_HOME", ".cache");
  if (name == "state") return xdg_base_directory("XDG_STATE_HOME", ".local/state");
  if (name == "temp") {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is ignored, so "temp" has an answer in any environment.
    return fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
  }
  if (name == "resource") return core.backend->resource_dir();
  if (name == "appConfig") return under(xdg_base_directory("XDG_CONFIG_HOME", ".config"));
  if (name == "appData") return under(xdg_base_directory("XDG_DATA_HOME", ".local/share"));
  if (name == "appCache") return under(xdg_base_directory("XDG_CACHE_HOME", ".cache"));
  // The backend chooses this directory, so it need not lie under what "state" resolves to.
  if (name == "appState") return core.backend->state_dir(id);
  if (name == "appLog") {
    auto state = core.backend->state_dir(id);
    return state ? std::optional<fs::path>(*state / "logs") : state;
  }
  return std::nullopt;
}

void path_resolve_directory(Ctx& c) {
  TRY_ARG(name, need_string(c.call, "directory"));
  // Has to list the same names as directory(): a name missing here is refused as unknown, and one
  // missing there is reported as not known on this system.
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
  // operator/= starts over at an absolute part, so ["a", "/b", "c"] gives "/b/c"; [] and [""] give
  // ".".
  fs::path out;
  for (const Json& p : *parts) {
    if (!p.is_string()) return c.call.reject_text(invalid(c.call, "paths", "expected an array of strings"));
    out /= p.get<std::string>();
  }
  answer(c.call, out.empty() ? std::string(".") : out.lexically_normal().string());
}

void path_normalize(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  // Purely textual: "/a/./b/../c" gives "/a/c", and symbolic links are not looked at. An empty
  // path would stay empty, hence the ".".
  answer(c.call, p->empty() ? std::string(".") : fs::path(*p).lexically_normal().string());
}

// Trailing separators name the same entry ("/a/b/" is "/a/b").
fs::path without_trailing_slash(const std::string& p) {
  // The size check keeps one character, so "/" and "///" both stay the root instead of becoming
  // empty.
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

void path_dirname(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  fs::path parent = without_trailing_slash(*p).parent_path();
  // "/a/b/" gives "/a", "/" gives "/", and a bare "b" has no parent and gives ".".
  answer(c.call, parent.empty() ? std::string(".") : parent.string());
}

void path_basename(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  TRY_ARG(ext, opt_string(c.call, "ext"));
  std::string base = without_trailing_slash(*p).filename().string();
  // The strict size comparison keeps a name that is nothing but the extension: with ".txt",
  // "a.txt" gives "a" and ".txt" stays.
  if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
    base.resize(base.size() - (*ext)->size());
  answer(c.call, base);
}

void path_extname(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  std::string ext = without_trailing_slash(*p).extension().string();
  // extension() includes the dot, which is cut: "a.tar.gz" gives "gz". ".profile" and "a." both
  // give an empty string.
  answer(c.call, ext.empty() ? std::string() : ext.substr(1));
}

void path_is_absolute(Ctx& c) {
  TRY_ARG(p, need_string(c.call, "path"));
  answer(c.call, fs::path(*p).is_absolute());
}

constexpr Command kCommands[] = {
    {"resolve_directory", path_resolve_directory, Permit::ByDefault},
    {"join", path_join, Permit::ByDefault},
    {"normalize", path_normalize, Permit::ByDefault},
    {"dirname", path_dirname, Permit::ByDefault},
    {"basename", path_basename, Permit::ByDefault},
    {"extname", path_extname, Permit::ByDefault},
    {"is_absolute", path_is_absolute, Permit::ByDefault},
};

}  // namespace

Module path_module() { return {Module::Kind::Core, "path", kCommands}; }

}  // namespace fw::detail::commands
