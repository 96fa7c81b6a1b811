// The permission engine: manifests of the framework's commands, capabilities of an application,
// and the resolved table that every framework command call from a page is checked against.
#include "framework/permissions.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "core/commands/module.hpp"

namespace fw {

namespace {

// '*' matches any run of characters (also none) without one of `stops`; everything else matches
// itself.
bool glob_match_within(std::string_view pattern, std::string_view text, std::string_view stops) {
  // Greedy scan with one point of return: after a mismatch, the latest '*' takes one more
  // character and matching restarts behind it. For "a*c" against "abcc", '*' first takes "b", "c"
  // matches too early with text left over, so '*' grows to "bc" and the last "c" fits.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      // Never reached for a '*' in the pattern, which the branch above takes first, so a literal
      // '*' in the text can only be covered by a wildcard.
      ++t;
    } else if (star != std::string_view::npos && stops.find(text[resume]) == std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      // Failure comes either with no '*' seen yet, or when the latest '*' would have to swallow a
      // stop character.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so the pattern matches only if nothing but stars was left in it.
  return p == pattern.size();
}

// With no stop characters '*' crosses everything, '/' included, which is what window labels and
// URL paths are matched with.
bool glob_match(std::string_view pattern, std::string_view text) { return glob_match_within(pattern, text, {}); }

// Splits a host at every '.', keeping empty labels.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  for (;;) {
    size_t dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    host.remove_prefix(dot + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Strict dotted decimal, the form the engine writes every IPv4 host in ("http://0x7f.1/" reaches
// the page as 127.0.0.1): four numbers 0-255 without leading zeros.
bool is_ipv4_literal(std::string_view host) {
  auto labels = labels_of(host);
  if (labels.size() != 4) return false;
  return std::all_of(labels.begin(), labels.end(), [](std::string_view l) {
    // The length limit comes before the sum, so value stays at 999 or less. "0" passes, "00" and
    // "256" do not.
    if (!all_digits(l) || l.size() > 3 || (l.size() > 1 && l.front() == '0')) return false;
    int value = 0;
    for (char c : l) value = value * 10 + (c - '0');
    return value <= 255;
  });
}

// A host pattern whose labels are all digits or '*', with at least one of digits: it names IPv4
// addresses ("192.168.*.*"), never the DNS names that begin with such labels.
bool is_address_pattern(std::string_view host) {
  auto labels = labels_of(host);
  bool digits = false;
  for (std::string_view l : labels) {
    if (all_digits(l)) digits = true;
    else if (l != "*") return false;
  }
  // "*.*" has no digits and so remains an ordinary name pattern, free to match "box.local".
  return digits;
}

// Host patterns match label by label: '*' stands for text within one label and never crosses a
// dot, so "192.168.*.*" does not match 192.168.0.1.attacker.example and "*.local" matches
// box.local but not a.b.local. A bracketed IPv6 pattern matches the bracketed host as a whole,
// '*' within one group.
bool host_match(std::string_view pattern, std::string_view host) {
  // Both arguments must be non-empty, since front() is read at once. UrlPattern::parse and
  // split_url each refuse an empty host, and matches() stops earlier for a default-constructed
  // pattern.
  if (pattern.front() == '[' || host.front() == '[') {
    if (pattern.front() != '[' || host.front() != '[') return false;
    return glob_match_within(pattern, host, ":.");
  }
  // Without this test "192.168.*.*" would match the DNS name 192.168.evil.example, which also has
  // four labels.
  if (is_address_pattern(pattern) && !is_ipv4_literal(host)) return false;
  auto want = labels_of(pattern);
  auto have = labels_of(host);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    // An empty label never matches, not even against '*': ".local" fails for "*.local", and
    // "localhost." has two labels and so fails for "localhost".
    if (have[i].empty() || !glob_match(want[i], have[i])) return false;
  }
  return true;
}

// Changes ASCII letters only, so the result does not depend on the process locale, and other bytes
// pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits, '+', '-' and '.' are accepted from the second character on. allow_star is set for
// patterns and not for page URLs, so "http*" is a valid pattern scheme but no valid URL scheme.
bool valid_scheme(std::string_view s, bool allow_star) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = is_alpha(c) || (allow_star && c == '*') || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// An unknown scheme has an empty default, so any explicit port on it is kept.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// A page URL split the way the engine's canonical form has it. Anything that does not look like
// a canonical absolute URL with an authority fails, and so matches no pattern.
struct UrlParts {
  std::string scheme, host, port, path;
};

std::optional<UrlParts> split_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon), false)) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    // The brackets stay part of the host. They tell host_match that this is an IPv6 address, and
    // they keep the colons inside from being taken for the port separator.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);

  // A lone ':' with nothing behind it counts as no port.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // compared as well, or "80x" would pass as 80.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    // Writing the number back removes leading zeros: "080" becomes "80", which for http is then
    // cleared as the default.
    parts.port = std::to_string(value);
    if (parts.port == default_port(parts.scheme)) parts.port.clear();
  }

  // Query and fragment are cut off, so they have no influence on whether a pattern matches.
  size_t path_end = tail.find_first_of("?#");
  std::string path(tail.substr(0, path_end));
  std::replace(path.begin(), path.end(), '\\', '/');
  parts.path = path.empty() ? "/" : path;
  return parts;
}

// Command names use '_' while permission identifiers use '-': "set_title" is granted by
// "allow-set-title".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "core:window" → "window"; a plugin's manifest is named after the plugin.
std::string module_of(std::string_view manifest) {
  if (manifest.substr(0, 5) == "core:") return std::string(manifest.substr(5));
  return std::string(manifest);
}

}  // namespace

std::optional<PageHost> page_host(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string host = std::move(parts->host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return PageHost{std::move(parts->scheme), std::move(host)};
}

// ----------------------------------------------------------------------------------- UrlPattern

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto bad = [&](const char* why) {
    return make_error("invalid URL pattern \"" + std::string(pattern) + "\": " + why);
  };
  // Only literal text and '*' are understood; named groups, regular expressions, groups and
  // modifiers of the full syntax are refused rather than silently matched literally.
  if (pattern.find_first_of("?#@\\(){}+ \t\r\n") != std::string_view::npos)
    return bad("only literal text and '*' are supported");
  size_t sep = pattern.find("://");
  if (sep == std::string_view::npos) return bad("expected scheme://host");
  UrlPattern p;
  p.text_ = std::string(pattern);
  std::string_view scheme = pattern.substr(0, sep);
  if (!valid_scheme(scheme, true)) return bad("invalid scheme");
  p.scheme_ = lower(scheme);

  std::string_view rest = pattern.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.path_.find(':') != std::string::npos) return bad("named groups are not supported");

  std::string_view host, port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed '[' in the host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      port = after.substr(1);
      has_port = true;
    }
    // Only the text between the brackets is checked, and only its characters. Whether it forms a
    // real address is not tested.
    for (char c : host.substr(1, host.size() - 2))
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' || c == '*'))
        return bad("invalid IPv6 host");
  } else {
    size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      has_port = true;
    }
    for (char ch : host)
      if (!(is_alpha(ch) || is_digit(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '*'))
        return bad("invalid host");
  }
  if (host.empty()) return bad("empty host");
  p.host_ = lower(host);
  if (has_port) {
    if (port.empty()) return bad("empty port");
    for (char c : port)
      if (!is_digit(c) && c != '*') return bad("invalid port");
  }
  // No port in the pattern means the scheme's default port, as in the URL itself.
  p.port_ = std::string(port);
  if (p.port_ == default_port(p.scheme_)) p.port_.clear();
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  // A default-constructed pattern, which the rules for local pages carry, matches nothing.
  if (text_.empty()) return false;
  auto parts = split_url(url);
  if (!parts) return false;
  return glob_match(scheme_, parts->scheme) && host_match(host_, parts->host) &&
         glob_match(port_, parts->port) && glob_match(path_, parts->path);
}

// ----------------------------------------------------------------------------- PermissionGrant

Result<PermissionGrant> PermissionGrant::resolve(const std::vector<PermissionManifest>& manifests,
                                                 const std::vector<Capability>& capabilities,
                                                 RemoteHostCheck remote_hosts) {
  PermissionGrant grant;
  grant.manifest_count_ = manifests.size();
  grant.remote_hosts_ = std::move(remote_hosts);

  std::map<std::string, Permission> permissions;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> sets;  // id → (manifest, members)
  for (const PermissionManifest& m : manifests) {
    std::string module = module_of(m.name);
    for (const std::string& command : m.commands) {
      // For command "set_title" of manifest "core:window" this gives the table key
      // "plugin:window|set_title" and the permissions "core:window:allow-set-title" and
      // "core:window:deny-set-title".
      std::string full = "plugin:" + module + "|" + command;
      std::string allow = m.name + ":allow-" + kebab(command);
      std::string deny = m.name + ":deny-" + kebab(command);
      // Two commands that differ only in '_' and '-' collide here too, since kebab() maps them to
      // the same identifier.
      if (permissions.count(allow)) return make_error("duplicate permission " + allow);
      permissions[allow] = Permission{allow, {full}, {}};
      permissions[deny] = Permission{deny, {}, {full}};
      grant.permission_count_ += 2;
    }
    for (const auto& [set, members] : m.sets) {
      std::string id = m.name + ":" + set;
      if (sets.count(id) || permissions.count(id)) return make_error("duplicate permission set " + id);
      sets[id] = {m.name, members};
    }
  }

  for (const Capability& cap : capabilities) {
    // Sets, because a command may be reached through several permissions, and its rules should be
    // added once per capability.
    std::set<std::string> allowed, denied;
    // Holds the sets on the current path of the recursion, not all those seen. An identifier
    // leaves it once its members are done, so two sets may share a member set, while a set that
    // reaches itself is reported instead of recursing forever.
    std::set<std::string> visiting;
    std::function<Status(const std::string&)> expand = [&](const std::string& id) -> Status {
      if (auto p = permissions.find(id); p != permissions.end()) {
        allowed.insert(p->second.allow.begin(), p->second.allow.end());
        denied.insert(p->second.deny.begin(), p->second.deny.end());
        return {};
      }
      auto s = sets.find(id);
      // An unknown identifier is an error, so a misspelt deny permission cannot silently leave its
      // command allowed.
      if (s == sets.end()) return make_error("permission " + id + " not found (capability " + cap.identifier + ")");
      if (!visiting.insert(id).second) return make_error("permission set " + id + " includes itself");
      for (const std::string& member : s->second.second) {
        // A member without a manifest prefix names a permission of the set's own manifest.
        std::string ref = member.find(':') == std::string::npos ? s->second.first + ":" + member : member;
        FW_TRY(expand(ref));
      }
      visiting.erase(id);
      return {};
    };
    for (const std::string& id : cap.permissions) FW_TRY(expand(id));

    std::vector<UrlPattern> remotes;
    for (const std::string& url : cap.remote_urls) {
      remotes.push_back(FW_TRY(UrlPattern::parse(url)));
    }
    // One rule for each pairing of window and origin: two windows, local pages and three remote
    // patterns give 2 * (1 + 3) = 8 rules. A capability without windows, or with neither local nor
    // remote origins, gives none and so admits nothing.
    auto rules_for = [&]() {
      std::vector<OriginRule> rules;
      for (const std::string& window : cap.windows) {
        if (cap.local) rules.push_back(OriginRule{window, true, UrlPattern()});
        for (const UrlPattern& remote : remotes) rules.push_back(OriginRule{window, false, remote});
      }
      return rules;
    };
    for (const std::string& command : allowed) {
      auto rules = rules_for();
      auto& slot = grant.table_[command];
      // Rules are appended, so capabilities add up: a call needs just one matching rule from any
      // of them.
      slot.insert(slot.end(), rules.begin(), rules.end());
    }
    // Denials carry the windows and origins of their own capability, but within that range they
    // override the allowances of every other capability too.
    for (const std::string& command : denied) {
      auto rules = rules_for();
      auto& slot = grant.deny_table_[command];
      slot.insert(slot.end(), rules.begin(), rules.end());
    }
  }
  return grant;
}

namespace {

bool rule_matches(const OriginRule& rule, std::string_view window_label, const Origin& origin) {
  if (!glob_match(rule.window_pattern, window_label)) return false;
  // The two kinds of origin never stand in for each other: a local rule admits no remote page,
  // whatever its URL, and a remote rule admits no local one.
  if (rule.local) return origin.kind == Origin::Kind::Local;
  return origin.kind == Origin::Kind::Remote && rule.remote.matches(origin.url);
}

bool any_rule(const std::map<std::string, std::vector<OriginRule>, std::less<>>& table, std::string_view command,
              std::string_view window_label, const Origin& origin) {
  // The transparent std::less<> lets find() take the string_view without building a string for
  // each call.
  auto it = table.find(command);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const OriginRule& r) { return rule_matches(r, window_label, origin); });
}

}  // namespace

// Refusal is the default: a command missing from the table has no rule. For remote pages the host
// check, when there is one, comes first and can only narrow the result; a URL that split_url
// cannot read is refused there.
bool PermissionGrant::admits(std::string_view command, std::string_view window_label, const Origin& origin) const {
  if (origin.kind == Origin::Kind::Remote && remote_hosts_) {
    auto page = page_host(origin.url);
    if (!page || !remote_hosts_(page->host)) return false;
  }
  return any_rule(table_, command, window_label, origin) && !any_rule(deny_table_, command, window_label, origin);
}

std::string PermissionGrant::refusal_text(std::string_view command, std::string_view window_label,
                                          const Origin& origin) {
  std::string where = origin.kind == Origin::Kind::Local ? std::string("the application's own page")
                                                         : "the page " + origin.url;
  return std::string(command) + " not allowed for window \"" + std::string(window_label) + "\" and " + where +
         ": no permission of the application's grant admits it";
}

// ------------------------------------------------------------------------ the built-in manifests

// Made from the command tables of the framework's modules (core/commands/), so that the manifests
// name exactly the commands there are.
std::vector<PermissionManifest> builtin_permission_manifests() {
  namespace cmd = detail::commands;
  std::vector<PermissionManifest> out;
  // "core" must stay the first element, because the loop adds to it through out.front(). That call
  // is repeated each time, since push_back may move the elements and leave a kept reference
  // dangling.
  out.emplace_back().name = "core";
  for (const cmd::Module& m : cmd::framework_modules()) {
    PermissionManifest manifest;
    manifest.name = m.kind == cmd::Module::Kind::Core ? "core:" + std::string(m.name) : m.name;
    // "core:default" is the default sets of every core module.
    if (m.kind == cmd::Module::Kind::Core) out.front().sets["default"].push_back(manifest.name + ":default");
    // Creates the set even when no command is permitted by default, so that the reference from
    // "core:default" still resolves.
    auto& def = manifest.sets["default"];
    for (const cmd::Command& c : m.commands) {
      manifest.commands.push_back(c.name);
      // The short name has no ':', so resolve() completes it with this manifest's own name.
      if (c.permit == cmd::Permit::ByDefault) def.push_back("allow-" + kebab(c.name));
    }
    out.push_back(std::move(manifest));
  }
  return out;
}

}  // namespace fw
