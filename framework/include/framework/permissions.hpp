// Permission engine: which framework commands ("plugin:window|is_visible") a page may call, by the
// label of its window and its origin. Built once, read-only afterwards, safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace fw {

// Where a calling page came from, as the webview engine reports it (never as the page claims).
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // full URL of the page for Remote; the local URL for Local

  static Origin local(std::string url = {}) { return {Kind::Local, std::move(url)}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// A subset of the URL Pattern syntax: "scheme://host:port/path" where '*' matches any text within
// its part of the URL ("http://192.168.*.*:*/*", "http://*.local:*/*"). Narrower than the standard
// in the host, so that a pattern cannot be met by a name chosen to look like it: the host matches
// label by label, '*' standing for text within one label ("*.local" matches box.local, not
// a.b.local), and a host pattern of digits and '*' labels only ("10.*.*.*") matches only IPv4
// address literals, never a name such as 10.a.attacker.example.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_;
};

// One permission of a manifest: allows or denies a list of commands.
struct Permission {
  std::string identifier;  // "allow-is-visible"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A module's or plugin's permissions: one allow and one deny permission per command, and named
// sets ("default") that list permission identifiers of this manifest (or "other:set" references).
struct PermissionManifest {
  std::string name;  // "core:window", "notification"; the command prefix is derived from it
  std::vector<std::string> commands;
  std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window label patterns ('*' wildcard)
  bool local = true;                 // admits the application's own pages
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // "core:default", "notification:default", ...
};

struct OriginRule {
  std::string window_pattern;
  bool local = false;   // matches local pages
  UrlPattern remote;    // matches remote pages when !local
};

// Whether a remote page's host (lower case, an IPv6 address without brackets) may reach any
// framework command at all. Called on the threads that deliver command calls.
using RemoteHostCheck = std::function<bool(std::string_view host)>;

// The scheme and host of a page's URL as the grant reads them: both lower case, an IPv6 address
// without its brackets. Nothing for a URL that is not absolute with an authority (and so matches
// no pattern). For an application that decides on a page by its host the way the grant does.
struct PageHost {
  std::string scheme;
  std::string host;
};
std::optional<PageHost> page_host(std::string_view url);

class PermissionGrant {
 public:
  // Resolves capabilities against manifests; an unknown permission reference is an error. With
  // `remote_hosts`, a remote page is admitted only when its host also passes that check, whatever
  // the URL patterns say: the application's own rule for the hosts it trusts, which URL patterns
  // alone cannot state (172.16.0.0/12, say).
  static Result<PermissionGrant> resolve(const std::vector<PermissionManifest>& manifests,
                                         const std::vector<Capability>& capabilities,
                                         RemoteHostCheck remote_hosts = {});

  // True when a rule of `command` ("plugin:window|is_visible") admits the window and origin.
  bool admits(std::string_view command, std::string_view window_label, const Origin& origin) const;
  // The framework's rejection text for a refused call.
  static std::string refusal_text(std::string_view command, std::string_view window_label,
                                  const Origin& origin);

  const std::map<std::string, std::vector<OriginRule>, std::less<>>& table() const { return table_; }
  // Rules of granted deny permissions: a call that one of them matches is refused even when an
  // allow rule admits it.
  const std::map<std::string, std::vector<OriginRule>, std::less<>>& deny_table() const { return deny_table_; }
  size_t permission_count() const { return permission_count_; }
  size_t manifest_count() const { return manifest_count_; }

 private:
  std::map<std::string, std::vector<OriginRule>, std::less<>> table_;
  std::map<std::string, std::vector<OriginRule>, std::less<>> deny_table_;
  size_t permission_count_ = 0;
  size_t manifest_count_ = 0;
  RemoteHostCheck remote_hosts_;
};

// The framework's own manifests (core, its modules, and its plugins).
std::vector<PermissionManifest> builtin_permission_manifests();

}  // namespace fw
