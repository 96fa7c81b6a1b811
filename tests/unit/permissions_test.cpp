// The permission engine, the main window's grant, and which pages reach the shell's own commands:
// the URL patterns, the resolved table, and calls through the whole application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "context/context.hpp"
#include "framework/permissions.hpp"
#include "shell_fixture.hpp"

namespace {

using fw::Origin;

constexpr const char* kGrantPatterns[] = {
    "http://127.0.0.1:*/*",  "http://localhost:*/*",   "http://doravik.localhost:*/*", "http://*.local:*/*",
    "http://192.168.*.*:*/*", "http://10.*.*.*:*/*", "http://172.*.*.*:*/*",
};

struct PatternCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesSchemeHostPortAndPathPartByPart) {
  const PatternCase cases[] = {
      {"http://127.0.0.1:*/*", "http://127.0.0.1:4141/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:4141/console/a?x=1#top", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1/", true},  // the default port is a port too
      {"http://127.0.0.1:*/*", "HTTP://127.0.0.1:4141/", true},
      {"http://127.0.0.1:*/*", "https://127.0.0.1:4141/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1.evil.example:4141/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.10:4141/", false},
      {"http://127.0.0.1:*/*", "http://evil.example/?next=http://127.0.0.1:1/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:4141@evil.example/", false},
      {"http://127.0.0.1:*/*", "http://evil.example\\@127.0.0.1/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:41a/", false},
      {"http://localhost:*/*", "http://LocalHost:4242/", true},
      {"http://localhost:*/*", "http://localhost.:4242/", false},
      {"http://localhost:*/*", "http://localhost.evil.example/", false},
      {"http://doravik.localhost:*/*", "http://doravik.localhost:4141/", true},
      {"http://doravik.localhost:*/*", "http://other.localhost:4141/", false},
      {"http://doravik.localhost:*/*", "http://x.doravik.localhost:4141/", false},
      {"http://*.local:*/*", "http://my-box.local:4141/", true},
      {"http://*.local:*/*", "http://x_y.local:4141/", true},  // label rules are not the pattern's
      {"http://*.local:*/*", "http://local:4141/", false},
      {"http://*.local:*/*", "http://box.local.evil.example/", false},
      {"http://*.local:*/*", "http://evil.example/#.local", false},
      // A host wildcard stands for one label, never for text across dots.
      {"http://*.local:*/*", "http://a.b.local/", false},
      {"http://*.local:*/*", "http://evil.example.local/", false},
      {"http://*.local:*/*", "http://.local/", false},
      {"http://box-*.local:*/*", "http://box-7.local/", true},
      {"http://box-*.local:*/*", "http://box-7.x.local/", false},
      {"http://192.168.*.*:*/*", "http://192.168.1.20:4141/", true},
      {"http://192.168.*.*:*/*", "http://192.169.1.20:4141/", false},
      {"http://192.168.*.*:*/*", "http://192.168.0.1.attacker.example/", false},
      {"http://192.168.*.*:*/*", "http://192.168.0.1.2/", false},
      {"http://192.168.*.*:*/*", "http://192.168.1/", false},
      {"http://172.*.*.*:*/*", "http://172.32.0.1:4141/", true},  // the pattern itself; the grant narrows it
      {"http://172.*.*.*:*/*", "http://172.16.attacker.example/", false},
      {"http://10.*.*.*:*/*", "http://10.0.0.5/", true},
      {"http://10.*.*.*:*/*", "http://10.255.255.255/", true},
      // An address pattern matches address literals only: every label digits, in strict form.
      {"http://10.*.*.*:*/*", "http://10.a.attacker.example/", false},
      {"http://10.*.*.*:*/*", "http://10.0.0.attacker/", false},
      {"http://10.*.*.*:*/*", "http://10.1.2.3a/", false},
      {"http://10.*.*.*:*/*", "http://10.01.2.3/", false},
      {"http://10.*.*.*:*/*", "http://10.256.2.3/", false},
      {"http://10.*.*.*:*/*", "http://10.0.0.5./", false},
      {"http://[::1]:*/*", "http://[::1]:4141/", true},
      {"http://[::1]:*/*", "http://[::1.example]/", false},
      {"http://[fd00::*]:*/*", "http://[fd00::1]/", true},
      {"http://[fd00::*]:*/*", "http://[fd00::1:2]/", false},
      {"http://127.0.0.1:*/*", "http://[::ffff:127.0.0.1]/", false},
      {"http://example.com/app/*", "http://example.com/app/x", true},
      {"http://example.com/app/*", "http://example.com/other", false},
      {"http://example.com/app/*", "http://example.com:8080/app/x", false},  // no port: the default one
      {"http://127.0.0.1:*/*", "", false},
      {"http://127.0.0.1:*/*", "127.0.0.1:4141", false},
      {"http://127.0.0.1:*/*", "http:127.0.0.1:4141/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1 :4141/", false},
  };
  for (const auto& c : cases) {
    auto p = fw::UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, RefusesSyntaxItDoesNotUnderstand) {
  for (const char* bad : {"127.0.0.1:*", "http://", "http:///x", "http://:4141/*", "http://host:/x",
                          "http://host:port/x", "http://a.example/(.*)", "http://a.example/:id", "http://a.example/x?q",
                          "http://a.example/x#h", "http://user@a.example/", "http://[::1/", "ht tp://a/"}) {
    EXPECT_FALSE(fw::UrlPattern::parse(bad).ok()) << bad;
  }
}

// --------------------------------------------------------------------------------- the engine

std::vector<fw::PermissionManifest> sample_manifests() {
  fw::PermissionManifest shapes;
  shapes.name = "shapes";
  shapes.commands = {"draw", "erase", "fill"};
  shapes.sets["default"] = {"allow-draw", "allow-fill"};
  shapes.sets["loop-a"] = {"shapes:loop-b"};
  shapes.sets["loop-b"] = {"loop-a"};
  fw::PermissionManifest core;
  core.name = "core";
  core.sets["default"] = {"core:pen:default"};
  fw::PermissionManifest pen;
  pen.name = "core:pen";
  pen.commands = {"lift"};
  pen.sets["default"] = {"allow-lift"};
  return {shapes, core, pen};
}

fw::Capability capability(std::vector<std::string> permissions, std::vector<std::string> windows = {"main"}) {
  fw::Capability cap;
  cap.identifier = "test";
  cap.windows = std::move(windows);
  cap.permissions = std::move(permissions);
  return cap;
}

TEST(PermissionGrant, ResolvesSetsIntoCommandNamesWithThePluginPrefix) {
  auto grant = fw::PermissionGrant::resolve(sample_manifests(), {capability({"shapes:default", "core:default"})});
  ASSERT_TRUE(grant.ok()) << grant.error();
  std::set<std::string> names;
  for (const auto& [name, rules] : grant->table()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"plugin:shapes|draw", "plugin:shapes|fill", "plugin:pen|lift"}));
  EXPECT_EQ(grant->manifest_count(), 3u);
  EXPECT_EQ(grant->permission_count(), 8u);  // an allow and a deny permission per command
}

TEST(PermissionGrant, RefusesUnknownPermissionsLoopsAndBadPatterns) {
  auto unknown = fw::PermissionGrant::resolve(sample_manifests(), {capability({"shapes:allow-paint"})});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("shapes:allow-paint"), std::string::npos) << unknown.error();
  EXPECT_FALSE(fw::PermissionGrant::resolve(sample_manifests(), {capability({"shapes:loop-a"})}).ok());
  auto cap = capability({"shapes:default"});
  cap.remote_urls = {"http://a.example/(.*)"};
  EXPECT_FALSE(fw::PermissionGrant::resolve(sample_manifests(), {cap}).ok());
}

TEST(PermissionGrant, MatchesWindowPatternsAndDenyWinsOverAllow) {
  auto everywhere = capability({"shapes:allow-draw", "shapes:allow-erase"}, {"*"});
  auto no_erase = capability({"shapes:deny-erase"}, {"main"});
  auto grant = fw::PermissionGrant::resolve(sample_manifests(), {everywhere, no_erase});
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_TRUE(grant->admits("plugin:shapes|draw", "main", Origin::local()));
  EXPECT_TRUE(grant->admits("plugin:shapes|draw", "settings", Origin::local()));
  EXPECT_FALSE(grant->admits("plugin:shapes|erase", "main", Origin::local()));
  EXPECT_TRUE(grant->admits("plugin:shapes|erase", "settings", Origin::local()));
  EXPECT_FALSE(grant->admits("plugin:shapes|fill", "main", Origin::local()));
  EXPECT_FALSE(grant->admits("plugin:shapes|draw", "main", Origin::remote("http://127.0.0.1:4141/")))
      << "a capability without remote URLs admits local pages only";
}

TEST(PermissionGrant, ARemoteHostCheckComesBeforeEveryPattern) {
  auto cap = capability({"shapes:default"});
  cap.remote_urls = {"http://*.example:*/*", "http://[*::1]:*/*"};
  std::vector<std::string> asked;
  auto grant = fw::PermissionGrant::resolve(sample_manifests(), {cap}, [&](std::string_view host) {
    asked.emplace_back(host);
    return host == "good.example" || host == "fd00::1";
  });
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_TRUE(grant->admits("plugin:shapes|draw", "main", Origin::remote("http://Good.example:8080/x")));
  EXPECT_FALSE(grant->admits("plugin:shapes|draw", "main", Origin::remote("http://bad.example/")));
  EXPECT_TRUE(grant->admits("plugin:shapes|draw", "main", Origin::remote("http://[fd00::1]/")));
  EXPECT_FALSE(grant->admits("plugin:shapes|draw", "main", Origin::remote("http://[fe00::1]/")));
  EXPECT_FALSE(grant->admits("plugin:shapes|draw", "main", Origin::remote("not a url")));
  EXPECT_TRUE(grant->admits("plugin:shapes|draw", "main", Origin::local())) << "local pages are not checked";
  EXPECT_EQ(asked, (std::vector<std::string>{"good.example", "bad.example", "fd00::1", "fe00::1"}))
      << "the host is handed over in lower case, an IPv6 address without brackets";
}

// ---------------------------------------------------------------------- the main window's grant

TEST(MainWindowGrant, AdmitsTheDefaultSetsOfCoreNotificationAndWindowStateAndNothingElse) {
  auto grant = doravik_desktop_lib::context::build_permission_grant();
  ASSERT_TRUE(grant);
  const auto manifests = fw::builtin_permission_manifests();
  EXPECT_EQ(grant->manifest_count(), manifests.size());

  // What the three sets name, read from the manifests themselves.
  std::set<std::string> expected;
  std::set<std::string> core_sets;
  for (const auto& m : manifests)
    if (m.name == "core") core_sets.insert(m.sets.at("default").begin(), m.sets.at("default").end());
  for (const auto& m : manifests) {
    bool granted = m.name == "notification" || m.name == "window-state" || core_sets.count(m.name + ":default");
    if (!granted) continue;
    std::string module = m.name.rfind("core:", 0) == 0 ? m.name.substr(5) : m.name;
    for (const auto& c : m.commands) {
      std::string id = "allow-" + c;
      std::replace(id.begin(), id.end(), '_', '-');
      const auto& def = m.sets.at("default");
      if (std::find(def.begin(), def.end(), id) != def.end()) expected.insert("plugin:" + module + "|" + c);
    }
  }
  EXPECT_EQ(core_sets.size(), 9u) << "core:default stands for the nine module sets";
  std::set<std::string> resolved;
  for (const auto& [name, rules] : grant->table()) resolved.insert(name);
  EXPECT_EQ(resolved, expected);
  EXPECT_TRUE(grant->deny_table().empty());

  for (const auto& [name, rules] : grant->table()) {
    EXPECT_EQ(name.find("plugin:updater|"), std::string::npos) << name;
    EXPECT_EQ(name.find("plugin:global-shortcut|"), std::string::npos) << name;
    // One rule for local pages, then one per URL pattern in order, all for window "main".
    ASSERT_EQ(rules.size(), 8u) << name;
    EXPECT_TRUE(rules[0].local) << name;
    for (size_t i = 0; i < std::size(kGrantPatterns); ++i) {
      EXPECT_FALSE(rules[i + 1].local) << name;
      EXPECT_EQ(rules[i + 1].remote.text(), kGrantPatterns[i]) << name;
    }
    for (const auto& r : rules) EXPECT_EQ(r.window_pattern, "main") << name;
  }
}

struct GrantCase {
  const char* command;
  const char* window;
  Origin origin;
  bool admitted;
};

TEST(MainWindowGrant, DecidesByCommandWindowAndOrigin) {
  auto grant = doravik_desktop_lib::context::build_permission_grant();
  ASSERT_TRUE(grant);
  const Origin start_page = Origin::local("fw://localhost/index.html");
  const GrantCase cases[] = {
      {"plugin:window|is_visible", "main", start_page, true},
      {"plugin:notification|notify", "main", start_page, true},
      {"plugin:window|internal_toggle_maximize", "main", start_page, true},
      {"plugin:webview|internal_toggle_devtools", "main", start_page, true},
      {"plugin:app|version", "main", start_page, true},
      {"plugin:window-state|save_window_state", "main", start_page, true},
      {"plugin:updater|check", "main", start_page, false},
      {"plugin:updater|download_and_install", "main", start_page, false},
      {"plugin:global-shortcut|register", "main", start_page, false},
      {"plugin:global-shortcut|unregister_all", "main", start_page, false},
      {"plugin:window|close", "main", start_page, false},  // not a query: outside the default set
      {"plugin:webview|navigate", "main", start_page, false},
      {"plugin:app|exit", "main", start_page, false},
      {"plugin:window|no_such_command", "main", start_page, false},
      {"get_server_status", "main", start_page, false},  // the shell's own: not the grant's business
      {"plugin:window|is_visible", "main", Origin::remote("http://127.0.0.1:4141/"), true},
      {"plugin:notification|notify", "main", Origin::remote("http://127.0.0.1:4141/console"), true},
      {"plugin:window|is_visible", "main", Origin::remote("http://my-box.local:4141/"), true},
      {"plugin:window|is_visible", "main", Origin::remote("https://localhost:4141/"), false},
      {"plugin:window|is_visible", "main", Origin::remote("http://[::1]:4141/"), false},
      {"plugin:window|is_visible", "main", Origin::remote("http://127.0.0.2:4141/"), false},
      {"plugin:window|is_visible", "main", Origin::remote("http://169.254.1.1:4141/"), false},
      {"plugin:window|is_visible", "main", Origin::remote("http://example.com/"), false},
      {"plugin:updater|check", "main", Origin::remote("http://127.0.0.1:4141/"), false},
      {"plugin:window|is_visible", "settings", start_page, false},
      {"plugin:window|is_visible", "settings", Origin::remote("http://127.0.0.1:4141/"), false},
      {"plugin:window|is_visible", "main-2", start_page, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grant->admits(c.command, c.window, c.origin), c.admitted)
        << c.command << " in " << c.window << " from " << (c.origin.kind == Origin::Kind::Local ? "local " : "")
        << c.origin.url;
}

// Which remote pages reach the framework's commands: a host must pass the endpoint rules and
// match a pattern, so loopback endpoints without a pattern (127.0.0.2, ::1) keep only the
// program's own commands, and names built to look like an address pattern get nothing.
TEST(MainWindowGrant, AdmitsOnlyPagesOnHostsThatPassTheEndpointRulesAndMatchAPattern) {
  auto grant = doravik_desktop_lib::context::build_permission_grant();
  ASSERT_TRUE(grant);
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4141/", true},
      {"http://localhost:4141/console", true},
      {"http://doravik.localhost:4141/", true},
      {"http://my-box.local/", true},
      {"http://192.168.1.20:4141/", true},
      {"http://10.0.0.5:4141/", true},
      {"http://172.16.5.5:4141/", true},
      {"http://172.31.255.255/", true},
      {"http://172.15.255.255/", false},
      {"http://172.32.0.1:4141/", false},
      {"http://172.217.0.1/", false},
      {"http://192.168.0.1.attacker.example/", false},
      {"http://172.16.attacker.example/", false},
      {"http://10.a.attacker.example/", false},
      {"http://10.0.0.5.attacker.example/", false},
      {"http://127.0.0.1.attacker.example/", false},
      {"http://a.b.local/", false},
      {"http://x_y.local/", false},  // the pattern matches, the endpoint rules refuse the label
      {"http://-x.local/", false},
      {"http://other.localhost:4141/", false},
      {"http://127.0.0.2:4141/", false},
      {"http://[::1]:4141/", false},
      {"http://[fd00::1]:4141/", false},
      {"http://169.254.1.1/", false},
      {"http://8.8.8.8/", false},
  };
  for (const auto& [url, admitted] : cases) {
    for (const char* command : {"plugin:window|is_visible", "plugin:app|version", "plugin:notification|notify"}) {
      EXPECT_EQ(grant->admits(command, "main", Origin::remote(url)), admitted) << command << " from " << url;
    }
  }
}

TEST(OwnCommands, AreAnsweredForLocalPagesAndPlainHttpHostsTheShellMayUse) {
  const std::pair<Origin, bool> cases[] = {
      {Origin::local("fw://localhost/index.html"), true},
      {Origin::local(), true},
      {Origin::remote("http://127.0.0.1:4141/"), true},
      {Origin::remote("http://[::1]:4141/"), true},
      {Origin::remote("http://[fd00::1]:4141/console"), true},
      {Origin::remote("http://127.8.9.10:4141/"), true},
      {Origin::remote("http://169.254.1.1/"), true},
      {Origin::remote("http://192.168.1.20:4141/console?x=1"), true},
      {Origin::remote("http://my-box.local:4141/"), true},
      {Origin::remote("http://a.b.localhost:4141/"), true},
      {Origin::remote("HTTP://LOCALHOST:4141/"), true},
      {Origin::remote("https://localhost:4141/"), false},
      {Origin::remote("http://example.com/"), false},
      {Origin::remote("http://8.8.8.8:4141/"), false},
      {Origin::remote("http://172.32.0.1:4141/"), false},
      {Origin::remote("http://127.0.0.1@example.com/"), false},
      {Origin::remote("http://localhost.example.com/"), false},
      {Origin::remote("http://[fe80::1]/"), false},
      {Origin::remote("http://[::1/"), false},
      // What the framework's grant does not read as a page URL reaches none of the shell's
      // commands either: both read the host with one parser.
      {Origin::remote("http://localhost:99999/"), false},
      {Origin::remote("http://localhost:4141/a b"), false},
      {Origin::remote("file:///etc/passwd"), false},
      {Origin::remote("about:blank"), false},
      {Origin::remote(""), false},
  };
  for (const auto& [origin, allowed] : cases)
    EXPECT_EQ(doravik_desktop_lib::context::own_commands_allowed(origin), allowed) << origin.url;
}

// ------------------------------------------------------------------ through the application

class GrantedCalls : public ::testing::Test {
 protected:
  fw::headless::InvokeResult call(const std::string& command, fw::CommandCall::Body body = fw::Json::object(),
                                  Origin origin = Origin::local("fw://localhost/index.html")) {
    return shell_.invoke(command, std::move(body), std::move(origin));
  }

  shell_fixture::Shell shell_;
};

TEST_F(GrantedCalls, OwnCommandsAnswerTheIpv6LoopbackAndRefuseAPublicOrigin) {
  ASSERT_TRUE(shell_.ok());
  auto loopback = call("get_server_status", fw::Json::object(), Origin::remote("http://[::1]:4141/"));
  EXPECT_TRUE(loopback.ok) << loopback.json;
  EXPECT_EQ(loopback.json.rfind("{\"state\":", 0), 0u) << loopback.json;

  const std::string before = *shell_.home().read_config();
  auto repoint = call("set_server_endpoint", fw::Json{{"endpoint", "192.168.1.50:4141"}},
                      Origin::remote("http://example.com/"));
  EXPECT_FALSE(repoint.ok);
  EXPECT_NE(repoint.json.find("not allowed"), std::string::npos) << repoint.json;
  EXPECT_EQ(shell_.home().read_config(), before) << "nothing was saved";
  auto status = call("get_server_endpoint");
  EXPECT_EQ(status.json.find("192.168.1.50"), std::string::npos) << status.json;

  auto https = call("get_server_status", fw::Json::object(), Origin::remote("https://localhost:4141/"));
  EXPECT_FALSE(https.ok) << https.json;
  // A name the shell does not have is still "not found", whoever asks.
  auto unknown = call("get_server_statu", fw::Json::object(), Origin::remote("http://example.com/"));
  EXPECT_EQ(unknown.json, "\"Command get_server_statu not found\"");
}

TEST_F(GrantedCalls, FrameworkCommandsFollowTheGrant) {
  ASSERT_TRUE(shell_.ok());
  struct Case {
    const char* command;
    Origin origin;
    bool ok;
  };
  const Case cases[] = {
      {"plugin:window|is_visible", Origin::local("fw://localhost/index.html"), true},
      {"plugin:window|is_visible", Origin::remote("http://127.0.0.1:4141/"), true},
      {"plugin:window|is_visible", Origin::remote("https://localhost:4141/"), false},
      {"plugin:window|is_visible", Origin::remote("http://[::1]:4141/"), false},
      {"plugin:app|version", Origin::remote("http://10.a.attacker.example:4141/"), false},
      {"plugin:app|version", Origin::remote("http://172.217.0.1:4141/"), false},
      {"plugin:updater|check", Origin::local("fw://localhost/index.html"), false},
      {"plugin:global-shortcut|is_registered", Origin::local("fw://localhost/index.html"), false},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, fw::Json::object(), c.origin);
    EXPECT_EQ(r.ok, c.ok) << c.command << " from " << c.origin.url << ": " << r.json;
    if (!c.ok) {
      EXPECT_NE(r.json.find("not allowed"), std::string::npos) << r.json;
    }
  }
}

TEST_F(GrantedCalls, EveryGrantedCommandIsARealCommandOfTheFramework) {
  ASSERT_TRUE(shell_.ok());
  auto grant = doravik_desktop_lib::context::build_permission_grant();
  for (const auto& [name, rules] : grant->table()) {
    auto r = call(name, fw::Json::object());
    EXPECT_EQ(r.json.find("not found"), std::string::npos) << name << ": " << r.json;
    EXPECT_EQ(r.json.find("not allowed"), std::string::npos) << name << ": " << r.json;
  }
}

TEST_F(GrantedCalls, WindowAppAndNotificationCommandsAct) {
  ASSERT_TRUE(shell_.ok());
  EXPECT_EQ(call("plugin:app|version").json, "\"1.2.2\"");
  EXPECT_EQ(call("plugin:app|name").json, "\"Doravik\"");

  shell_.backend().set_window_flags("main", false, std::nullopt, std::nullopt);
  EXPECT_EQ(call("plugin:window|is_visible").json, "false");
  shell_.backend().set_window_flags("main", true, std::nullopt, std::nullopt);
  EXPECT_EQ(call("plugin:window|is_visible").json, "true");

  EXPECT_EQ(call("plugin:window|is_maximized").json, "false");
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").json, "true");
  EXPECT_TRUE(shell_.main_window().maximized);
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_FALSE(shell_.main_window().maximized);

  size_t shown = shell_.backend().notifications().size();
  auto notify = call("plugin:notification|notify", fw::Json{{"title", "Doravik"}, {"body", "Session finished"}});
  EXPECT_TRUE(notify.ok) << notify.json;
  auto records = shell_.backend().notifications();
  ASSERT_EQ(records.size(), shown + 1);
  EXPECT_EQ(records.back().title, "Doravik");
  EXPECT_EQ(records.back().body, "Session finished");
  auto untitled = call("plugin:notification|notify", fw::Json{{"body", "no title"}});
  EXPECT_FALSE(untitled.ok);
  EXPECT_EQ(shell_.backend().notifications().size(), shown + 1);

  shell_.backend().set_notification_failure("no notification server");
  auto failed = call("plugin:notification|notify", fw::Json{{"title", "t"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("no notification server"), std::string::npos) << failed.json;
}

TEST_F(GrantedCalls, EventsReachThePageOnlyWithPlainNames) {
  ASSERT_TRUE(shell_.ok());
  auto seen = [&](const char* needle) {
    return shell_fixture::eventually([&] { return shell_fixture::scripts_containing(shell_.main_window(), needle) > 0; });
  };
  auto sent = call("plugin:event|emit", fw::Json{{"event", "console:ping"}, {"payload", {{"n", 1}}}});
  EXPECT_TRUE(sent.ok) << sent.json;
  EXPECT_TRUE(seen("new CustomEvent(\"console:ping\", { detail: {\"n\":1} })"));

  auto injected = call("plugin:event|emit", fw::Json{{"event", "x\"));alert(1);//"}});
  EXPECT_FALSE(injected.ok);
  // Scripts reach the page in order: once a later one arrived, the refused one would have too.
  EXPECT_TRUE(call("plugin:event|emit_to", fw::Json{{"target", "main"}, {"event", "console:after"}}).ok);
  EXPECT_TRUE(seen("console:after"));
  EXPECT_EQ(shell_fixture::scripts_containing(shell_.main_window(), "alert(1)"), 0u);
}

TEST_F(GrantedCalls, PathsAndWindowStateUseTheUsersDirectories) {
  ASSERT_TRUE(shell_.ok());
  shell_fixture::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  auto dir = call("plugin:path|resolve_directory", fw::Json{{"directory", "appConfig"}});
  EXPECT_EQ(dir.json, fw::Json((shell_.home().dir() / ".config" / "dev.doravik.desktop").string()).dump());
  EXPECT_FALSE(call("plugin:path|resolve_directory", fw::Json{{"directory", "../etc"}}).ok);
  EXPECT_EQ(call("plugin:path|join", fw::Json{{"paths", {"/a/b", "../c", "d.txt"}}}).json, "\"/a/c/d.txt\"");
  EXPECT_EQ(call("plugin:path|extname", fw::Json{{"path", "/x/archive.tar.gz"}}).json, "\"gz\"");
  EXPECT_EQ(call("plugin:path|dirname", fw::Json{{"path", "/x/y/"}}).json, "\"/x\"");

  const std::string size_before = call("plugin:window|outer_size").json;
  auto saved = call("plugin:window-state|save_window_state");
  EXPECT_TRUE(saved.ok) << saved.json;
  std::ifstream file(shell_.home().dir() / "state" / "dev.doravik.desktop" / ".window-state.json");
  ASSERT_TRUE(file) << "the window-state file was written";
  EXPECT_TRUE(fw::Json::parse(file).contains("main"));

  EXPECT_FALSE(call("plugin:window|set_size", fw::Json{{"width", 1000}, {"height", 700}}).ok) << "not granted";
  auto main = shell_.app().window("main");
  ASSERT_TRUE(main);
  fw::Geometry smaller = main->geometry().value();
  smaller.width = 1000;
  smaller.height = 700;
  ASSERT_TRUE(main->set_geometry(smaller).ok());
  EXPECT_EQ(call("plugin:window|outer_size").json, "{\"width\":1000,\"height\":700}");
  EXPECT_EQ(call("plugin:window-state|restore_state").json, "true");
  EXPECT_EQ(call("plugin:window|outer_size").json, size_before);
}

TEST_F(GrantedCalls, MenuAndTrayCommandsActOnTheMenuBarItem) {
  ASSERT_TRUE(shell_.ok());
  auto items = call("plugin:menu|items", fw::Json{{"tray", "doravik-tray"}});
  ASSERT_TRUE(items.ok) << items.json;
  std::set<std::string> ids;
  for (const auto& item : fw::Json::parse(items.json)) ids.insert(item["id"].get<std::string>());
  EXPECT_TRUE(ids.count("show") && ids.count("quit")) << items.json;

  fw::Json quit{{"tray", "doravik-tray"}, {"id", "quit"}};
  EXPECT_EQ(call("plugin:menu|is_enabled", quit).json, "true");
  fw::Json disable = quit;
  disable["enabled"] = false;
  EXPECT_TRUE(call("plugin:menu|set_enabled", disable).ok);
  EXPECT_EQ(call("plugin:menu|is_enabled", quit).json, "false");
  bool recorded = false;
  for (const auto& item : shell_.backend().tray("doravik-tray").menu)
    if (item.id == "quit") recorded = !item.enabled;
  EXPECT_TRUE(recorded) << "the backend's menu item was disabled";
  EXPECT_FALSE(call("plugin:menu|text", fw::Json{{"tray", "doravik-tray"}, {"id", "nothing"}}).ok);

  EXPECT_EQ(call("plugin:tray|get_by_id", fw::Json{{"id", "doravik-tray"}}).json, "\"doravik-tray\"");
  EXPECT_EQ(call("plugin:tray|get_by_id", fw::Json{{"id", "other"}}).json, "null");
  EXPECT_TRUE(call("plugin:tray|set_tooltip", fw::Json{{"id", "doravik-tray"}, {"tooltip", "Busy"}}).ok);
  EXPECT_EQ(call("plugin:tray|tooltip", fw::Json{{"id", "doravik-tray"}}).json, "\"Busy\"");
  EXPECT_EQ(shell_.backend().tray("doravik-tray").tooltip, std::optional<std::string>("Busy"));
}

TEST_F(GrantedCalls, ImagesAreResourcesOfTheApplicationUntilClosed) {
  ASSERT_TRUE(shell_.ok());
  std::ifstream in(std::filesystem::path(DORAVIK_TEST_SOURCE_DIR) / "icons" / "32x32.png", std::ios::binary);
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(png.empty());
  auto made = call("plugin:image|from_bytes", png);
  ASSERT_TRUE(made.ok) << made.json;
  fw::Json image = fw::Json::parse(made.json);
  EXPECT_EQ(image["width"], 32);
  EXPECT_EQ(image["height"], 32);
  fw::Json rid{{"rid", image["rid"]}};
  EXPECT_EQ(call("plugin:image|size", rid).json, "{\"width\":32,\"height\":32}");
  EXPECT_EQ(call("plugin:image|rgba", rid).json.size(), 32u * 32u * 4u);
  EXPECT_TRUE(call("plugin:resources|close", rid).ok);
  EXPECT_FALSE(call("plugin:image|size", rid).ok);
  EXPECT_FALSE(call("plugin:resources|close", rid).ok);
  EXPECT_FALSE(call("plugin:image|from_bytes", std::vector<uint8_t>{1, 2, 3}).ok);
}

}  // namespace
