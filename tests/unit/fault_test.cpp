// The whole shell against hostile surroundings, on the headless backend: health answers that drip,
// flood, never end, break off or never come; another program on the server's port; settings
// directories that are full, read-only, missing or in the way. Nothing may crash, hang or lose the
// saved settings, and the shell keeps answering its page throughout.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "server/probe.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"
#include "supervision_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using doravik_desktop_lib::server::probe_server;
using doravik_desktop_lib::server::ServerManagerState;
using shell_fixture::eventually;
using shell_fixture::Options;
using shell_fixture::ScopedEnv;
using shell_fixture::Shell;

enum class Hostility { Drip, Megabyte, EndlessChunked, ResetMidHead, NeverAnswers };

const char* name_of(Hostility h) {
  switch (h) {
    case Hostility::Drip: return "drips one byte a second";
    case Hostility::Megabyte: return "sends 1 MB";
    case Hostility::EndlessChunked: return "sends an endless chunked body";
    case Hostility::ResetMidHead: return "resets the connection in the middle of the head";
    case Hostility::NeverAnswers: return "accepts and never answers";
  }
  return "?";
}

// A server on 127.0.0.1 that reads each request and then misbehaves in one way. Each connection
// has its own thread, so a probe that gives up early does not hold up the next one. It counts the
// bytes it managed to hand to the kernel, which shows whether a client kept on reading.
class HostileServer {
 public:
  explicit HostileServer(Hostility how) : how_(how) {
    fd_ = supervision_fixture::bound_loopback_socket(false, &port_);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  uint16_t port() const { return port_; }
  uint64_t bytes_sent() const { return sent_; }
  int connections() const { return accepted_; }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void accept_loop() {
    while (!stop_) {
      if (!readable(fd_, 20)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Sends all of data unless the client has gone or the server stops; false then.
  bool send_all(int c, std::string_view data) {
    while (!data.empty() && !stop_) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }

  // Whether the client has closed its end (a read gives end of stream or an error).
  bool client_gone(int c) {
    char b;
    ssize_t n = ::recv(c, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void serve(int c) {
    std::string request;
    char buf[1024];
    auto deadline = Clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && !stop_) {
      if (!readable(c, 20)) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Every misbehaviour is bounded too: at most 30 s per connection.
    const auto give_up = Clock::now() + 30s;
    const std::string head_ok = "HTTP/1.1 200 OK\r\n";
    switch (how_) {
      case Hostility::Drip:
        for (size_t i = 0; Clock::now() < give_up && !stop_; ++i) {
          if (!send_all(c, std::string(1, head_ok[i % head_ok.size()]))) break;
          for (int k = 0; k < 50 && !stop_; ++k) std::this_thread::sleep_for(20ms);
        }
        break;
      case Hostility::Megabyte: {
        std::string body(1 << 20, ' ');
        send_all(c, head_ok + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        break;
      }
      case Hostility::EndlessChunked: {
        std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
        if (!send_all(c, head_ok + "Transfer-Encoding: chunked\r\n\r\n")) break;
        while (Clock::now() < give_up && !stop_ && send_all(c, chunk)) {
        }
        break;
      }
      case Hostility::ResetMidHead: {
        send_all(c, head_ok + "Content-Type: appli");
        linger reset{1, 0};  // closing now sends RST instead of FIN
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        break;
      }
      case Hostility::NeverAnswers:
        while (Clock::now() < give_up && !stop_ && !client_gone(c)) std::this_thread::sleep_for(20ms);
        break;
    }
    ::close(c);
  }

  Hostility how_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::list<std::thread> connections_;  // touched by the acceptor thread only, joined after it
};

const Hostility kAllHostilities[] = {Hostility::Drip, Hostility::Megabyte, Hostility::EndlessChunked,
                                     Hostility::ResetMidHead, Hostility::NeverAnswers};

TEST(FaultHostileHealth, EveryProbeEndsWithinItsTimeOutsAndStopsReading) {
  for (Hostility how : kAllHostilities) {
    SCOPED_TRACE(name_of(how));
    HostileServer server(how);
    auto start = Clock::now();
    auto outcome = probe_server("127.0.0.1", server.port());
    auto took = Clock::now() - start;
    EXPECT_FALSE(outcome.healthy);
    // Connect, send and one read that times out (750 ms each) are the worst of these answers.
    EXPECT_LT(took, 3s);
    // The endless stream would have been read at loopback speed for 30 s by an unbounded reader;
    // what the kernel buffers on both ends is far below this.
    EXPECT_LT(server.bytes_sent(), 64u << 20);
  }
}

// The shell's endpoint is a hostile server on the loopback host. The bootstrap finds nothing
// healthy, launches the test environment's entry (which exits at once), and reports the failure;
// meanwhile the page's status calls are answered at once, and the window never leaves the start
// page for the hostile server.
TEST(FaultHostileHealth, TheShellKeepsAnsweringItsPageWhileItProbesAHostileServer) {
  for (Hostility how : kAllHostilities) {
    SCOPED_TRACE(name_of(how));
    HostileServer server(how);
    Options options;
    options.config = R"({"globalShortcut":"CommandOrControl+Shift+S","serverPort":)" + std::to_string(server.port()) + "}";
    options.wait_for_bootstrap = false;
    Shell shell(options);
    ASSERT_TRUE(shell.ok());

    auto* state = shell.app().state<ServerManagerState>();
    auto finished = [&] {
      auto lock = state->lock();
      return !lock->bootstrap_running && lock->server_status.state != "starting";
    };
    auto deadline = Clock::now() + 20s;
    int calls = 0;
    while (!finished() && Clock::now() < deadline) {
      auto answer = shell.backend().invoke("main", "get_server_status", fw::Json::object());
      ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "the page's status call was not answered";
      EXPECT_TRUE(answer.get().ok);
      ++calls;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(finished()) << "the bootstrap did not end";
    EXPECT_GT(calls, 0);
    auto status = state->lock()->server_status;
    EXPECT_EQ(status.state, "error");
    EXPECT_FALSE(status.managed);
    EXPECT_EQ(shell_fixture::scripts_containing(shell.main_window(), "\"state\":\"ready\""), 0u);
  }
}

// Another program holds the server's port and answers every request, but not as Doravik: it is
// never taken for the server, never stopped, and the failure is reported.
TEST(FaultForeignServer, AProgramThatAnswersSomethingElseIsNeitherUsedNorStopped) {
  supervision_fixture::ScriptedServer other(supervision_fixture::http_answer(
      "HTTP/1.1 200 OK", "<!doctype html><title>router admin</title>", "Content-Type: text/html\r\n"));
  Options options;
  options.config = R"({"globalShortcut":"CommandOrControl+Shift+S","serverPort":)" + std::to_string(other.port()) + "}";
  Shell shell(options);
  ASSERT_TRUE(shell.ok());
  auto status = shell.app().state<ServerManagerState>()->lock()->server_status;
  EXPECT_EQ(status.state, "error");
  EXPECT_FALSE(status.managed);
  EXPECT_TRUE(status.error.has_value());
  EXPECT_EQ(shell_fixture::scripts_containing(shell.main_window(), "\"state\":\"ready\""), 0u);
  EXPECT_FALSE(other.requests().empty());
  // Still there: the next probe reaches it.
  size_t before = other.requests().size();
  EXPECT_FALSE(probe_server("127.0.0.1", other.port()).healthy);
  EXPECT_EQ(other.requests().size(), before + 1);
}

// --- settings in the way -----------------------------------------------------------------------

bool mounts_allowed() {
  static const bool allowed = [] {
    char tmpl[] = "/tmp/doravik-mount-probe-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return false;
    bool ok = ::mount("doravik-probe", dir, "tmpfs", 0, "size=16k") == 0;
    if (ok) ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
    return ok;
  }();
  return allowed;
}

// A mount over a directory for one scope; unmounted before the directory's owner removes it.
class ScopedMount {
 public:
  ScopedMount(const fs::path& target, bool mounted) : target_(target), mounted_(mounted) {}
  ~ScopedMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_;
};

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

const std::string kSaved = "{\n  \"globalShortcut\": \"Alt+F2\",\n  \"serverPort\": 4999\n}\n";

enum class SettingsFault { FullFileSystem, ReadOnlyDirectory, NoHome, FileIsADirectory };

const char* name_of(SettingsFault f) {
  switch (f) {
    case SettingsFault::FullFileSystem: return "a full file system";
    case SettingsFault::ReadOnlyDirectory: return "a read-only .vandu";
    case SettingsFault::NoHome: return "HOME unset";
    case SettingsFault::FileIsADirectory: return "desktop.json is a directory";
  }
  return "?";
}

// The shell runs, the page changes the shortcut and the endpoint, and every command still answers
// success with the new values in memory, while the file on disk is the old one, whole, or nothing
// appears at all.
TEST(FaultSettings, NothingCrashesAndTheSavedFileIsNeverLeftTruncated) {
  // A loopback endpoint of nobody's: the bootstraps only launch the entry that exits at once. Set
  // once, before any bootstrap thread reads the environment.
  ScopedEnv port("DORAVIK_PORT", std::to_string(supervision_fixture::free_port()));
  for (SettingsFault fault : {SettingsFault::FullFileSystem, SettingsFault::ReadOnlyDirectory, SettingsFault::NoHome,
                              SettingsFault::FileIsADirectory}) {
    SCOPED_TRACE(name_of(fault));
    bool needs_mount = fault == SettingsFault::FullFileSystem || fault == SettingsFault::ReadOnlyDirectory;
    if (needs_mount && !mounts_allowed()) {
      std::cout << "skipped (mounting is not allowed here): " << name_of(fault) << "\n";
      continue;
    }
    Options options;
    if (fault == SettingsFault::NoHome) {
      // The fixture's own HOME puts the old value back when the shell is gone.
      options.prepare = [](fw::headless::HeadlessBackend&) { ::unsetenv("HOME"); };
    }
    Shell shell(options);
    ASSERT_TRUE(shell.ok());
    const fs::path vandu = shell.home().dir() / ".vandu";
    const fs::path file = vandu / "desktop.json";
    fs::create_directories(vandu);

    bool mounted = false;
    switch (fault) {
      case SettingsFault::FullFileSystem: {
        mounted = ::mount("doravik-full", vandu.c_str(), "tmpfs", 0, "size=16k") == 0;
        ASSERT_TRUE(mounted) << std::strerror(errno);
        std::ofstream(file, std::ios::binary) << kSaved;
        // Fill what is left, so the next file cannot get a single block.
        std::ofstream filler(vandu / "filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
        break;
      }
      case SettingsFault::ReadOnlyDirectory:
        std::ofstream(file, std::ios::binary) << kSaved;
        mounted = ::mount(vandu.c_str(), vandu.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ASSERT_TRUE(mounted) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, vandu.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        break;
      case SettingsFault::NoHome:
        break;
      case SettingsFault::FileIsADirectory:
        fs::remove(file);
        fs::create_directories(file);
        break;
    }
    ScopedMount mount(vandu, mounted);
    const size_t entries_before = entries_in(vandu);

    // Without HOME there is nothing to save and nothing fails; otherwise the caller learns that the
    // change did not reach the file. The shortcut still works for this run; the endpoint is not
    // taken up at all.
    const bool saves = fault != SettingsFault::NoHome;
    auto shortcut = shell.invoke("set_global_shortcut", fw::Json{{"shortcut", "Alt+F9"}});
    EXPECT_EQ(shortcut.ok, !saves) << shortcut.json;
    if (saves) {
      EXPECT_NE(shortcut.json.find("Could not save settings to "), std::string::npos) << shortcut.json;
    }
    auto config = shell.invoke("get_desktop_config");
    EXPECT_NE(config.json.find("\"Alt+F9\""), std::string::npos) << config.json;
    const std::string moved = "localhost:" + std::to_string(supervision_fixture::free_port());
    auto endpoint = shell.invoke("set_server_endpoint", fw::Json{{"endpoint", moved}});
    EXPECT_EQ(endpoint.ok, !saves) << endpoint.json;
    if (saves) {
      EXPECT_NE(endpoint.json.find("Could not save settings to "), std::string::npos) << endpoint.json;
    }
    EXPECT_EQ(shell.invoke("get_server_endpoint").json.find("localhost") != std::string::npos, !saves);

    switch (fault) {
      case SettingsFault::FullFileSystem:
      case SettingsFault::ReadOnlyDirectory:
        EXPECT_EQ(read_file(file), kSaved) << "the saved file changed or was cut short";
        break;
      case SettingsFault::NoHome:
        // The fixture's file in the HOME the shell was not given is not touched.
        EXPECT_EQ(read_file(file), std::string(shell_fixture::kNoLaunchConfig));
        break;
      case SettingsFault::FileIsADirectory:
        EXPECT_TRUE(fs::is_directory(file));
        break;
    }
    EXPECT_EQ(entries_in(vandu), entries_before) << "a temporary file was left behind";
    // An accepted endpoint change started an attempt of its own; it ends before the next case
    // changes the environment it reads.
    EXPECT_TRUE(eventually([&] { return !shell.app().state<ServerManagerState>()->lock()->bootstrap_running; }, 20s));
    shell.harness().stop();
  }
}

}  // namespace
