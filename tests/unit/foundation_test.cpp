// The application spine: start-up port, the JSON writer and the record forms, the embedded
// asset, state locks, assembly on the headless backend and the dispatcher's routing and argument
// texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "app/app.hpp"
#include "base/json_writer.hpp"
#include "context/context.hpp"
#include "framework/headless.hpp"
#include "framework/result.hpp"
#include "hotkey/hotkey.hpp"
#include "server/state.hpp"

namespace dl = doravik_desktop_lib;
using fw::headless::HeadlessBackend;
using fw::headless::Harness;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name stores its old value, so setting the same name twice in one
    // test still restores what was there before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, which is not the same as set to empty text.
      // The value is copied because a later setenv or unsetenv may invalidate the pointer from
      // getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Runs at the end of the scope, also when an ASSERT leaves the test early, so no value leaks
  // into the next case or test.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One application on a headless backend. The backend is shared with the harness, so a test can
// inspect through it what the application did. It is declared first because the constructor body
// needs it ready, and members are destroyed in reverse order, so the harness goes before this
// reference to the backend.
struct RunningApp {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::unique_ptr<Harness> harness;
  RunningApp() {
    auto app = dl::build_application(backend);
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    harness = std::make_unique<Harness>(std::move(*app), backend);
  }
  fw::headless::InvokeResult call(const std::string& cmd, fw::CommandCall::Body body,
                                  fw::Origin origin = fw::Origin::local("index.html")) {
    // The answer arrives through a future. A command that has not answered after 20 seconds fails
    // the test under its own name.
    auto fut = backend->invoke("main", cmd, std::move(body), std::move(origin));
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << cmd;
    return fut.get();
  }
};

}  // namespace

// The context thread that cannot be started stops start-up with the system's reason (run_app
// prints it and ends with 101); the ordinary stack builds the context.
TEST(ContextThread, AStackNoProcessCanMapIsReportedWithTheSystemsReason) {
  const std::string prefix = "unable to create thread with 8MiB stack: ";
  // Half the size_t range is about 2^63 bytes with 64-bit sizes, far beyond any address space, so
  // creating the thread must fail on any machine.
  auto refused = dl::build_context_on_thread(std::numeric_limits<size_t>::max() / 2);
  ASSERT_FALSE(refused.ok());
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // check.
  EXPECT_EQ(refused.error().rfind(prefix, 0), 0u) << refused.error();
  // The wording after the prefix belongs to the system, so the test asks only that some text
  // follows.
  EXPECT_GT(refused.error().size(), prefix.size());
  EXPECT_TRUE(dl::build_context_on_thread().ok());
}

// A value counts after trimming white space, with one leading plus and leading zeros allowed, when
// it lies in 1 to 65535. A value that holds no port is skipped rather than reported, so "nope"
// with PORT=3000 gives 3000, while 5000 with 3000 gives 5000.
TEST(StartupPort, TakesTheFirstVariableThatHoldsAPort) {
  // A null pointer means the variable is unset. No case sets 4141 itself, so an expected 4141 can
  // only come from value_or, when neither variable held a port.
  struct Case {
    const char* doravik_port;
    const char* port;
    uint16_t expected;
  };
  const Case cases[] = {
      {"8080", nullptr, 8080},
      {" \t8080\t ", nullptr, 8080},
      {"+8080", nullptr, 8080},
      {"0008080", nullptr, 8080},
      {"\u00A08080\u3000", nullptr, 8080},  // Unicode white space trims too
      {"-8080", nullptr, 4141},
      {"8080x", nullptr, 4141},
      {"80 80", nullptr, 4141},
      {"", nullptr, 4141},
      {"+", nullptr, 4141},
      {"0", nullptr, 4141},
      {"65536", nullptr, 4141},
      {"99999999999", nullptr, 4141},
      {"\uFF18\uFF10\uFF18\uFF10", nullptr, 4141},  // full-width digits are not digits
      {"65535", nullptr, 65535},
      {nullptr, "3000", 3000},
      {"5000", "3000", 5000},
      {"nope", "3000", 3000},
      {"\xff\xfe", "3000", 3000},  // not UTF-8: holds no port
      {nullptr, nullptr, 4141},
  };
  for (const Case& c : cases) {
    // A new guard for each case restores the environment before the next one. Both variables are
    // set or removed every time, so values from the developer's own shell cannot decide a result.
    EnvGuard env;
    env.set("DORAVIK_PORT", c.doravik_port);
    env.set("PORT", c.port);
    EXPECT_EQ(dl::port_from_environment().value_or(4141), c.expected)
        << "DORAVIK_PORT=" << (c.doravik_port ? c.doravik_port : "(unset)")
        << " PORT=" << (c.port ? c.port : "(unset)");
  }
}

// The two forms differ in key order: the command answer keeps a fixed order starting with state
// and url, while the event detail has its keys sorted, starting with distribution and error. Both
// are compared as exact text, so a reordered field fails here.
TEST(ServerStatusRecord, WritesBothJsonForms) {
  dl::server::ServerStatusPayload s = dl::server::initial_server_manager(4141).server_status;
  // An absent error is written as null, not left out.
  EXPECT_EQ(s.to_command_json(),
            "{\"state\":\"starting\",\"url\":\"http://127.0.0.1:4141\",\"host\":\"127.0.0.1\",\"port\":4141,"
            "\"managed\":false,\"distribution\":\"direct\",\"message\":\"Connecting to local Doravik server on "
            "127.0.0.1:4141\u2026\",\"error\":null}");
  s.host = "::1";
  s.url = dl::server::format_server_url("::1", 5000);
  s.port = 5000;
  s.managed = true;
  s.state = "error";
  s.error = "a \"quoted\"\nline";
  EXPECT_EQ(s.to_event_detail().dump(),
            "{\"distribution\":\"direct\",\"error\":\"a \\\"quoted\\\"\\nline\",\"host\":\"::1\",\"managed\":true,"
            "\"message\":\"Connecting to local Doravik server on 127.0.0.1:4141\u2026\",\"port\":5000,"
            "\"state\":\"error\",\"url\":\"http://[::1]:5000\"}");
}

TEST(JsonWriter, WritesValidTextAsTheJsonLibraryDoes) {
  const fw::Json value = {{"b", {{"list", {1, -2, 2.5, true, nullptr, fw::Json::array(), fw::Json::object()}}}},
                          {"a", "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\u00e9\u2028"},
                          {"c", fw::Json::object({{"d", fw::Json::array({fw::Json::object({{"e", "f"}})})}})}};
  // The expected text comes from the library itself, so the writer has to agree with it byte for
  // byte in the compact and in the two-space layout.
  EXPECT_EQ(dl::json_text(value), value.dump());
  EXPECT_EQ(dl::JsonWriter(dl::JsonLayout::Indented).value(value).take(), value.dump(2));
}

// Answers and event details have always passed invalid bytes through; the desktop config answer,
// whose error text can come from a plugin, replaces each invalid sequence as the page would.
TEST(JsonWriter, KeepsOrReplacesInvalidUtf8) {
  // EF BF BD is U+FFFD, the replacement character. E2 82 is the start of a valid sequence and
  // becomes one replacement. In E0 80 the second byte cannot follow the first, so each gets its
  // own, and ED A0 80 gives three in the same way.
  struct Case {
    const char* text;
    const char* kept;
    const char* replaced;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "\"ok \xC3\xA9\"", "\"ok \xC3\xA9\""},
      {"\xFF", "\"\xFF\"", "\"\xEF\xBF\xBD\""},
      {"a\xE2\x82", "\"a\xE2\x82\"", "\"a\xEF\xBF\xBD\""},                            // cut short
      {"\xE0\x80z", "\"\xE0\x80z\"", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},                 // overlong
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\x01\"\xC0", "\"\\u0001\\\"\xC0\"", "\"\\u0001\\\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dl::json_string(c.text), c.kept) << c.text;
    // Replacing has to be asked for; json_string above uses the keeping mode.
    dl::JsonWriter replacing(dl::JsonLayout::Compact, dl::InvalidUtf8::Replace);
    EXPECT_EQ(replacing.value(c.text).take(), c.replaced) << c.text;
  }
  dl::server::ServerStatusPayload status;
  status.error = "\xFF";
  // The closing brace in the searched text shows that error is the last field and that the raw
  // byte stands directly before the closing quote.
  EXPECT_NE(status.to_command_json().find("\"error\":\"\xFF\"}"), std::string::npos);
  dl::hotkey::DesktopConfigPayload config{"Alt+K", false, "bad \xFF", "direct"};
  EXPECT_EQ(config.to_command_json(),
            "{\"globalShortcut\":\"Alt+K\",\"shortcutRegistered\":false,\"shortcutError\":\"bad \xEF\xBF\xBD\","
            "\"distribution\":\"direct\"}");
}

TEST(ServerStatusRecord, InitialValueCarriesTheStartupPort) {
  auto d = dl::server::initial_server_manager(3000);
  EXPECT_EQ(d.server_status.url, "http://127.0.0.1:3000");
  EXPECT_EQ(d.server_status.message, "Connecting to local Doravik server on 127.0.0.1:3000\u2026");
  EXPECT_FALSE(d.server_process.has_value());
  EXPECT_FALSE(d.bootstrap_running);
  // An IPv6 host gets brackets, which keep its own colons apart from the one before the port. Port
  // 0 is written like any other number.
  EXPECT_EQ(dl::server::format_host_port("fd00::1", 0), "[fd00::1]:0");
}

TEST(EmbeddedAssets, HoldExactlyTheStartPageDecompressedOnLookup) {
  fw::AssetTable table = dl::context::embedded_assets();
  // Stops here on another count, because entries()[0] is read further down.
  ASSERT_EQ(table.size(), 1u);
  auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  // Opened in binary mode so that the comparison sees the exact bytes of the page in the source
  // tree. Editing that page without embedding it again makes the test fail.
  std::ifstream in(std::string(DORAVIK_TEST_SOURCE_DIR) + "/splash/index.html", std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(page->size(), source.size());
  EXPECT_EQ(std::string(page->begin(), page->end()), source);
  // The stored bytes are fewer than the page has, while get returned the full page, so the table
  // keeps compressed data and get unpacks it.
  EXPECT_LT(table.entries()[0].compressed.size(), source.size());
  // Lookup is by exact path: the leading slash and the case count, and an unknown or empty path
  // does not fall back to the start page.
  for (const char* other : {"index.html", "/favicon.ico", "/index.htm", "/INDEX.HTML", ""})
    EXPECT_FALSE(table.get(other).has_value()) << other;
}

TEST(ApplicationContext, DescribesTheMainWindowAndVersion) {
  fw::Context ctx = dl::context::build_app_context(dl::context::embedded_assets());
  // An ASSERT, because indexing an empty list on the next line would be undefined behaviour.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const fw::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(*w.min_width, 960);
  EXPECT_EQ(*w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.background_color->r, 13);
  EXPECT_EQ(ctx.package.version.to_string(), "1.2.2");
  EXPECT_EQ(ctx.config.identifier, "dev.doravik.desktop");
  // Four bytes for each pixel of a 32 by 32 icon, 4096 bytes in all.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.config.plugins.size(), 1u);
  EXPECT_EQ(ctx.config.plugins.at("updater")["pubkey"], "");
  EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);
  // Icon paths are relative to the source root. Moving or renaming an icon without changing the
  // configuration fails here.
  for (const std::string& icon : ctx.config.bundle_icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(DORAVIK_TEST_SOURCE_DIR) + "/" + icon)) << icon;
}

TEST(SemanticVersion, ParsesAndOrdersBySemver) {
  // Rejected are missing or extra parts, leading zeros in a number (01, and 01 as a pre-release
  // part), a dangling minus or plus, and letters or signs in the three numbers.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.-3"})
    EXPECT_FALSE(fw::SemVer::parse(bad).ok()) << bad;
  // Each entry must sort before its right neighbour. Numeric parts compare as numbers, so beta.2
  // is below beta.11 and 1.2.2 below 1.10.0; a number sorts below a word, a shorter list below its
  // extension, and a pre-release below its release.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.2.2", "1.10.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = fw::SemVer::parse(ordered[i]), b = fw::SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ordered[i];
    EXPECT_LT(a->compare(*b), 0) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata does not take part in ordering, yet to_string keeps it.
  EXPECT_EQ(fw::SemVer::parse("1.2.3+build.5")->compare(*fw::SemVer::parse("1.2.3")), 0);
  EXPECT_EQ(fw::SemVer::parse("1.2.3-rc.1+b")->to_string(), "1.2.3-rc.1+b");
}

namespace try_fixture {

// Goes up only when both steps of next_count succeed, so a value of 0 after a call proves the
// early return. It lives across calls and has to be reset before each case.
int steps_after_failure = 0;

// The value is a unique_ptr, which cannot be copied, so this type also tests that a result is
// moved out and not copied.
fw::Result<std::unique_ptr<int>> open_counter(fw::Error failure, bool fail) {
  if (fail) return failure;
  return std::make_unique<int>(41);
}

// An empty Status means success. The error is made here, so a failure of this step carries its own
// kind and text, not those of the failure given to next_count.
fw::Status check(bool fail) {
  if (fail) return fw::unavailable("the counter is not there now");
  return {};
}

// Two steps, each passed up by FW_TRY: a failure of either ends the function with its error.
fw::Result<int> next_count(fw::Error failure, bool fail_open, bool fail_check) {
  // This step comes first: when it fails, open_counter is not called and the failure argument
  // stays unused.
  FW_TRY(check(fail_check));
  std::unique_ptr<int> counter = FW_TRY(open_counter(std::move(failure), fail_open));
  ++steps_after_failure;
  return *counter + 1;
}

}  // namespace try_fixture

TEST(ErrorPassUp, KeepsKindTextAndErrnoAndLetsValuesThrough) {
  struct Case {
    fw::Error failure;
    bool fail_open, fail_check;
    fw::ErrorKind kind;
    std::string text;
    int os_errno;
  };
  // os_errno is 0 for errors that did not come from a system call. For ENOENT the expected text is
  // built with strerror, since its wording depends on the platform.
  const Case cases[] = {
      {fw::invalid_argument("invalid type: map, expected a string"), true, false, fw::ErrorKind::InvalidArgument,
       "invalid type: map, expected a string", 0},
      {fw::not_found("no window 'main'"), true, false, fw::ErrorKind::NotFound, "no window 'main'", 0},
      {fw::os_error_of("open /nowhere", ENOENT), true, false, fw::ErrorKind::Os,
       "open /nowhere: " + std::string(std::strerror(ENOENT)), ENOENT},
      {fw::make_error("plain text"), true, false, fw::ErrorKind::Unknown, "plain text", 0},
      // A failing Status passes up before the second step runs.
      {fw::make_error("unused"), false, true, fw::ErrorKind::Unavailable, "the counter is not there now", 0},
  };
  for (const Case& c : cases) {
    try_fixture::steps_after_failure = 0;
    auto r = try_fixture::next_count(c.failure, c.fail_open, c.fail_check);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(r.error_info().kind, c.kind) << c.text;
    EXPECT_EQ(r.error_info().os_errno, c.os_errno) << c.text;
    EXPECT_EQ(try_fixture::steps_after_failure, 0) << c.text;
  }
  // A move-only value comes out of FW_TRY whole.
  auto r = try_fixture::next_count(fw::make_error("unused"), false, false);
  ASSERT_TRUE(r.ok()) << r.error();
  // The counter holds 41 and next_count adds 1.
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(try_fixture::steps_after_failure, 1);
}

TEST(GuardedLock, IsBrokenOnceAnExceptionEscapesWhileHeld) {
  fw::Guarded<int> g(1);
  // This temporary lock ends with the statement and without an exception, so it leaves the state
  // unbroken and free to be locked again below.
  EXPECT_FALSE(g.lock().broken());
  try {
    // The lock is destroyed while the exception unwinds, before the catch block runs, and that
    // marks the state as broken. The 2 written under it is not rolled back.
    auto lock = g.lock();
    *lock = 2;
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_broken());
  auto lock = g.lock();  // still lockable, and says so
  EXPECT_TRUE(lock.broken());
  EXPECT_EQ(*lock, 2);
}

// States are kept by type. The repeated manage call does not fail by itself; the error comes out
// of build, so callers have to check that result.
TEST(Assembly, RefusesASecondRegistrationOfAStateType) {
  fw::Builder b;
  b.backend(std::make_shared<HeadlessBackend>());
  b.manage<dl::QuitState>().manage<dl::QuitState>();
  auto app = b.build(dl::context::build_app_context(dl::context::embedded_assets()));
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().find("already managed"), std::string::npos);
}

TEST(Assembly, OpensTheMainWindowOnTheStartPage) {
  RunningApp app;
  fw::headless::WindowRecord w = app.backend->window("main");
  EXPECT_TRUE(w.exists);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Doravik");
  EXPECT_EQ(w.geometry.width, 1440);
  EXPECT_EQ(w.geometry.height, 900);
  auto h = app.harness->handle();
  // state returns a pointer, which is checked with ASSERT because the last line dereferences it.
  ASSERT_NE(h.state<dl::server::ServerManagerState>(), nullptr);
  ASSERT_NE(h.state<dl::QuitState>(), nullptr);
  EXPECT_FALSE(h.state<dl::QuitState>()->quit_requested.load());
}

TEST(Dispatcher, RoutesByExactNameAndRejectsTheRest) {
  RunningApp app;
  // The answer is JSON text, so a plain string comes back with its quotes.
  auto r = app.call("get_desktop_distribution", fw::Json::object());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"direct\"");
  // A bytes body does not matter to a command that reads no argument.
  r = app.call("get_desktop_distribution", std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(r.ok);

  // Wrong case, a trailing space, a mere beginning of a name and an empty name all miss. The empty
  // name gives "Command  not found" with two spaces, since nothing stands between the fixed parts.
  for (const char* name : {"Get_server_status", "get_server_status ", "get_server", "", "plain_unknown"}) {
    r = app.call(name, fw::Json::object());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.json, fw::Json(std::string("Command ") + name + " not found").dump()) << name;
  }
}

TEST(Dispatcher, RejectsUnreadableArgumentsBeforeTheHandlerRuns) {
  RunningApp app;
  struct Case {
    fw::CommandCall::Body body;
    std::string expected;
  };
  const std::string prefix = "invalid args `endpoint` for command `set_server_endpoint`: ";
  std::vector<Case> cases;
  // The bytes spell an empty JSON object, but a bytes body is not parsed, so the message differs
  // from the missing-key case that follows.
  cases.push_back({std::vector<uint8_t>{'{', '}'},
                   prefix + "command set_server_endpoint expected a value for key endpoint but the IPC call "
                            "used a bytes payload"});
  cases.push_back({fw::Json::object(), prefix + "command set_server_endpoint missing required key endpoint"});
  // Both arguments are wrong here and only endpoint is named: arguments are read in order and the
  // first failure ends the call.
  cases.push_back({fw::Json{{"endpoint", 4141}, {"port", "x"}}, prefix + "invalid type: integer `4141`, expected a string"});
  cases.push_back({fw::Json{{"endpoint", nullptr}}, prefix + "invalid type: null, expected a string"});
  const std::string port_prefix = "invalid args `port` for command `set_server_endpoint`: ";
  // Numbers are not read out of strings, nor are fractions rounded. A wrong kind of value is an
  // "invalid type", whereas an integer outside 0 to 65535, such as -1 or 70000, is an "invalid
  // value".
  cases.push_back({fw::Json{{"endpoint", "localhost"}, {"port", "4141"}},
                   port_prefix + "invalid type: string \"4141\", expected u16"});
  cases.push_back({fw::Json{{"endpoint", "localhost"}, {"port", 4141.5}},
                   port_prefix + "invalid type: floating point `4141.5`, expected u16"});
  cases.push_back({fw::Json{{"endpoint", "localhost"}, {"port", -1}},
                   port_prefix + "invalid value: integer `-1`, expected u16"});
  cases.push_back({fw::Json{{"endpoint", "localhost"}, {"port", 70000}},
                   port_prefix + "invalid value: integer `70000`, expected u16"});
  // The same application serves each case, so the file check after the loop covers them all.
  for (Case& c : cases) {
    auto r = app.call("set_server_endpoint", std::move(c.body));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, fw::Json(c.expected).dump());
  }
  // Nothing was saved by the rejected calls.
  EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("HOME")) + "/.vandu/desktop.json"));
}
