// The server commands through the whole shell on the headless backend: what they answer, what
// they save, when they stop the server the shell holds, and their answers once the lock is broken.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/settings.hpp"
#include "break_lock.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"

namespace {

using doravik_desktop_lib::server::ServerManagerState;
using doravik_desktop_lib::server::ServerProcess;
using shell_fixture::eventually;
using shell_fixture::process_exists;
using shell_fixture::Shell;

constexpr const char* kStatusFallback =
    R"({"state":"error","url":"http://127.0.0.1:4141","host":"127.0.0.1","port":4141,"managed":false,)"
    R"("distribution":"direct","message":"Internal server state lock error",)"
    R"("error":"Failed to read desktop server state"})";
constexpr const char* kEndpointFallback = R"({"host":"127.0.0.1","port":4141,"url":"http://127.0.0.1:4141"})";

// The shell with its start-up attempt finished, and no further attempt allowed to start: the
// records the tests read are then the commands' own, not a racing attempt's.
class ServerCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use state_ without checking
  // it for null. The wait has to come before the flag is set by hand, because the end of the
  // running attempt is what turns the flag off.
  void SetUp() override {
    ASSERT_TRUE(shell_.ok());
    state_ = shell_.app().state<ServerManagerState>();
    ASSERT_NE(state_, nullptr);
    ASSERT_TRUE(eventually([&] { return !state_->lock()->bootstrap_running; }, std::chrono::seconds(30)))
        << "the start-up attempt did not end";
    state_->lock()->bootstrap_running = true;
  }
  // gtest calls this after a failed test too, so the sleeping child is handed over in that case as
  // well. The pid is the latest one held, or -1 when the test held no server.
  void TearDown() override { shell_fixture::reap(held_pid_); }

  // Each of these helpers holds the lock for its one expression and returns a copy, so two calls
  // in a row may see two different states.
  doravik_desktop_lib::server::ServerStatusPayload status() { return state_->lock()->server_status; }
  uint64_t generation() { return state_->lock()->generation; }
  bool holds_process() { return state_->lock()->server_process.has_value(); }
  // A real child held as the launched server; it ends on SIGTERM like a well-behaved server.
  void hold_server() {
    // The sleep outlasts a normal test but ends by itself after 30 seconds.
    auto child = ServerProcess::spawn("/bin/sleep", {"30"}, {}, std::nullopt);
    ASSERT_TRUE(child.ok()) << child.error();
    // The pid is read before the move below, which leaves *child without its process.
    held_pid_ = child->pid();
    state_->lock()->server_process = std::move(*child);
  }
  // Running, not merely unreaped: a child that has ended stays visible to kill() until reaped.
  bool held_server_running() {
    // WNOWAIT leaves an ended child waitable, so this check can be repeated and the shell's own
    // stop can still collect it. With WNOHANG, waitid returns 0 and si_pid stays 0 while the child
    // runs; once it has ended, si_pid is its pid.
    siginfo_t info{};
    return process_exists(held_pid_) &&
           ::waitid(P_PID, static_cast<id_t>(held_pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // An ended child that nobody has waited for still counts as existing, so true here means its
  // exit status has been collected, not just that it was signalled.
  bool held_server_reaped() { return !process_exists(held_pid_); }

  Shell shell_;
  // Points into the app that shell_ owns, so it is good only while shell_ lives.
  ServerManagerState* state_ = nullptr;
  pid_t held_pid_ = -1;
};

TEST_F(ServerCommands, StatusAnswersTheStoredRecordInDeclaredKeyOrder) {
  {
    // The inner block releases the lock before the command is invoked, since the command needs it
    // to read the record.
    auto lock = state_->lock();
    auto& s = lock->server_status;
    // The host is stored bare while the URL has it in brackets, and the message holds quotes and a
    // newline so that the answer must escape them.
    s = {"ready", "http://[::1]:5000", "::1", 5000, true, "direct", "Connected \"x\"\n", std::nullopt};
  }
  auto answer = shell_.invoke("get_server_status");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"state":"ready","url":"http://[::1]:5000","host":"::1","port":5000,"managed":true,)"
                         R"("distribution":"direct","message":"Connected \"x\"\n","error":null})");
  // An absent error is answered as null, a present one as a string. The closing brace in the
  // searched text also pins error as the last key.
  state_->lock()->server_status.error = "boom";
  EXPECT_NE(shell_.invoke("get_server_status").json.find(R"("error":"boom"})"), std::string::npos);

  // ::1 and port 5000 were put only into the record, so the endpoint is answered from there and
  // not from the settings file.
  auto endpoint = shell_.invoke("get_server_endpoint");
  ASSERT_TRUE(endpoint.ok);
  EXPECT_EQ(endpoint.json, R"({"host":"::1","port":5000,"url":"http://[::1]:5000"})");
  EXPECT_EQ(shell_.invoke("get_desktop_distribution").json, "\"direct\"");
}

TEST_F(ServerCommands, WithTheLockBrokenTheReadersAnswerTheirFallbacksAndNothingIsStopped) {
  hold_server();
  // Comes after hold_server(), which itself takes the lock to store the child.
  break_lock(*state_);
  for (int call = 0; call < 2; ++call) {  // the lock stays broken: every later call too
    EXPECT_EQ(shell_.invoke("get_server_status").json, kStatusFallback);
    EXPECT_EQ(shell_.invoke("get_server_endpoint").json, kEndpointFallback);
  }
  EXPECT_EQ(shell_.invoke("get_desktop_distribution").json, "\"direct\"");
  EXPECT_EQ(shell_.invoke("retry_server_bootstrap").json, "null");

  // The new endpoint is still saved and answered, but the state is not touched and the held
  // server is not stopped.
  auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", "localhost:5000"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"host":"localhost","port":5000,"url":"http://localhost:5000"})");
  // Read from disk, because the state can no longer show what the command did.
  auto saved = doravik_desktop_lib::load_desktop_config();
  EXPECT_EQ(saved.server_host, "localhost");
  EXPECT_EQ(saved.server_port, 5000);
  // fd00::1 is the host the shell started with; the record keeps it although localhost was saved
  // and answered.
  EXPECT_EQ(status().host, "fd00::1");
  EXPECT_TRUE(held_server_running());
  EXPECT_TRUE(holds_process());
}

TEST_F(ServerCommands, SetEndpointSavesOtherEndpointsAndRemovesTheDefaultOne) {
  shell_.home().write_config(R"({"globalShortcut":"Alt+K","serverHost":"fd00::1"})");
  struct Case {
    const char* endpoint;
    const char* answer;
    const char* file;
  };
  const Case cases[] = {
      {"localhost", R"({"host":"localhost","port":4141,"url":"http://localhost:4141"})",
       "{\n  \"globalShortcut\": \"Alt+K\",\n  \"serverHost\": \"localhost\",\n  \"serverPort\": 4141\n}\n"},
      {"127.0.0.1:4141", R"({"host":"127.0.0.1","port":4141,"url":"http://127.0.0.1:4141"})",
       "{\n  \"globalShortcut\": \"Alt+K\"\n}\n"},
      {"[::1]:4141", R"({"host":"::1","port":4141,"url":"http://[::1]:4141"})",
       "{\n  \"globalShortcut\": \"Alt+K\",\n  \"serverHost\": \"::1\",\n  \"serverPort\": 4141\n}\n"},
      {"http://127.0.0.1:4141/", R"({"host":"127.0.0.1","port":4141,"url":"http://127.0.0.1:4141"})",
       "{\n  \"globalShortcut\": \"Alt+K\"\n}\n"},
      {"127.0.0.1:4142", R"({"host":"127.0.0.1","port":4142,"url":"http://127.0.0.1:4142"})",
       "{\n  \"globalShortcut\": \"Alt+K\",\n  \"serverHost\": \"127.0.0.1\",\n  \"serverPort\": 4142\n}\n"},
  };
  for (const auto& c : cases) {
    auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", c.endpoint}});
    ASSERT_TRUE(answer.ok) << c.endpoint << ": " << answer.json;
    EXPECT_EQ(answer.json, c.answer) << c.endpoint;
    EXPECT_EQ(shell_.home().read_config(), c.file) << c.endpoint;
  }
}

TEST_F(ServerCommands, SetEndpointPutsTheSupervisionIntoStartingForTheNewEndpoint) {
  // Stale values go in first, so the checks below fail if the command leaves one of these fields
  // alone.
  state_->lock()->server_status.state = "error";
  state_->lock()->server_status.managed = true;
  state_->lock()->server_status.error = "old failure";
  auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", "[::1]"}, {"port", 5000}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"host":"::1","port":5000,"url":"http://[::1]:5000"})");
  // One copy serves the checks that follow, so they look at the same moment.
  auto s = status();
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.url, "http://[::1]:5000");
  EXPECT_FALSE(s.managed);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.distribution, "direct");
  EXPECT_EQ(s.message, "Checking for local Doravik server on [::1]:5000\u2026");
  EXPECT_EQ(shell_.invoke("get_server_status").json,
            R"({"state":"starting","url":"http://[::1]:5000","host":"::1","port":5000,"managed":false,)"
            R"("distribution":"direct","message":"Checking for local Doravik server on [::1]:5000…","error":null})");
}

TEST_F(ServerCommands, ARefusedEndpointChangesNothing) {
  const std::string before = R"({"globalShortcut":"Alt+K","serverHost":"fd00::1"})";
  shell_.home().write_config(before);
  hold_server();
  const auto status_before = status().to_command_json();
  struct Case {
    fw::Json args;
    std::string rejection;
  };
  // Port 0 fits a u16 and reaches the endpoint check, which gives its own message. 70000 does not
  // fit and is refused as an invalid argument, like the missing endpoint. Rejections are JSON
  // strings, hence the inner quotes.
  const Case cases[] = {
      {{{"endpoint", ""}}, "\"Enter a local server address such as 127.0.0.1:4141.\""},
      {{{"endpoint", "localhost"}, {"port", 0}}, "\"Port must be a number between 1 and 65535.\""},
      {{{"endpoint", "example.com"}},
       "\"Only localhost, loopback, or private LAN hosts are allowed (for example 127.0.0.1:4141, localhost:4141, or "
       "192.168.x.x:4141).\""},
      {fw::Json::object(),
       "\"invalid args `endpoint` for command `set_server_endpoint`: command set_server_endpoint missing required "
       "key endpoint\""},
      {{{"endpoint", "localhost"}, {"port", 70000}},
       "\"invalid args `port` for command `set_server_endpoint`: invalid value: integer `70000`, expected u16\""},
  };
  for (const auto& c : cases) {
    auto answer = shell_.invoke("set_server_endpoint", c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    EXPECT_EQ(answer.json, c.rejection) << c.args.dump();
  }
  // A save would lay the file out over several indented lines, so finding the same single line
  // shows that nothing was written, not even equal values.
  EXPECT_EQ(shell_.home().read_config(), before);
  EXPECT_EQ(status().to_command_json(), status_before);
  EXPECT_EQ(generation(), 0u);
  EXPECT_TRUE(held_server_running());
}

TEST_F(ServerCommands, AnEndpointThatCannotBeSavedIsRejectedAndChangesNothing) {
  hold_server();
  const auto status_before = status().to_command_json();
  // The folder must go before a plain file can take its name. Creating desktop.json below a plain
  // file then fails with "Not a directory", whatever rights the test runs with.
  std::filesystem::remove_all(shell_.home().dir() / ".vandu");
  std::ofstream(shell_.home().dir() / ".vandu") << "not a folder";
  auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", "localhost:5000"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            fw::Json("Could not save settings to " + shell_.home().config_file().string() + ": Not a directory").dump());
  // The unchanged record and the running server show that saving comes first: a failed save ends
  // the command before it touches either.
  EXPECT_EQ(status().to_command_json(), status_before);
  EXPECT_EQ(generation(), 0u);
  EXPECT_TRUE(held_server_running());
}

TEST_F(ServerCommands, SetEndpointStopsTheHeldServerOnlyWhenTheEndpointChanges) {
  hold_server();
  // The endpoint in use, however it is spelled: nothing is stopped, yet a new attempt is asked for.
  for (const char* same : {"[fd00::1]:4141", "FD00::1", "http://[FD00::1]:4141/"}) {
    // Set anew for each spelling, so that false afterwards shows the record was reset even though
    // no server was stopped.
    state_->lock()->server_status.managed = true;
    auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", same}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(held_server_running()) << same;
    EXPECT_TRUE(holds_process()) << same;
    EXPECT_EQ(generation(), 0u) << same;
    EXPECT_FALSE(status().managed) << same;
  }

  auto answer = shell_.invoke("set_server_endpoint", {{"endpoint", "fd00::2"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // The stop has finished (and reaped the child) before the command answered.
  EXPECT_TRUE(held_server_reaped());
  EXPECT_FALSE(holds_process());
  // The generation goes up by one with the stop; the three calls above left it at 0.
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(status().host, "fd00::2");

  // The first child is gone, so a second one is needed. The endpoint is now fd00::2 with port
  // 4141, and only the port differs in the next call.
  hold_server();
  ASSERT_TRUE(shell_.invoke("set_server_endpoint", {{"endpoint", "fd00::2"}, {"port", 4142}}).ok);
  EXPECT_TRUE(held_server_reaped()) << "a change of port alone is a change of endpoint";
  EXPECT_EQ(generation(), 2u);
}

TEST_F(ServerCommands, RetryWhileAnAttemptRunsAnswersNullAndChangesNothing) {
  const auto before = status().to_command_json();
  auto answer = shell_.invoke("retry_server_bootstrap");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(status().to_command_json(), before);
  // SetUp left this flag on to stand for a running attempt. The refused retry must not turn it
  // off, or a later one could start beside that attempt.
  EXPECT_TRUE(state_->lock()->bootstrap_running);
}

}  // namespace
