// Supervision figures: what one health probe costs against a refused port and against a healthy
// server, beside libcurl making the same request (the client a script would reach for), and the
// time from a launched server starting to listen to the shell publishing "ready" (the whole shell
// on the headless backend, launching the benchmark server through DORAVIK_SERVER_ENTRY).
//
//   supervision_bench <bench_server.mjs> [rounds]
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "server/probe.hpp"
#include "server/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void row(const char* label, const char* unit, double shell, double peer) {
  if (peer > 0) std::printf("  %-44s %10.3f %10.3f %7.2f  %s\n", label, shell, peer, shell / peer, unit);
  else std::printf("  %-44s %10.3f %10s %7s  %s\n", label, shell, "—", "—", unit);
}

int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A healthy server that answers each connection at once and closes it, like the health endpoint
// of a real server on the same machine, without a runtime's own latency in the figure.
class HealthyServer {
 public:
  HealthyServer() {
    fd_ = listen_loopback(&port_);
    ::listen(fd_, 128);
    thread_ = std::thread([this] {
      const std::string body = R"({"ok":true,"service":"doravik","activeSessions":0})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[2048];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HealthyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request the way a polling script would make it: a fresh handle, so no connection reuse.
bool curl_probe(uint16_t port) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 750L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_easy_cleanup(c);
  return ok;
}

// Alternating blocks of the two clients; the median cost of one request in microseconds each.
std::pair<double, double> compare(uint16_t port, int rounds) {
  std::vector<double> ours, theirs;
  auto time_us = [](const std::function<void()>& fn) {
    auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
  };
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < rounds / 10; ++i)
      ours.push_back(time_us([&] { (void)doravik_desktop_lib::server::probe_server("127.0.0.1", port); }));
    for (int i = 0; i < rounds / 10; ++i) theirs.push_back(time_us([&] { (void)curl_probe(port); }));
  }
  return {median(ours), median(theirs)};
}

std::optional<uint64_t> read_listen_time(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  uint64_t ns = 0;
  if (in >> word >> ns && word == "listening") return ns;
  return std::nullopt;
}

uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// One launch of the shell with nothing on its port: the benchmark server is launched, and the time
// from its listening to the ready record is taken (milliseconds), or nothing on failure.
std::optional<double> launch_to_ready(const std::string& entry) {
  std::string pattern = (fs::temp_directory_path() / "doravik-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path listen_file = dir / "listening";
  uint16_t port = 0;
  ::close(listen_loopback(&port));
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("DORAVIK_PORT", std::to_string(port).c_str(), 1);
  ::setenv("DORAVIK_SERVER_ENTRY", entry.c_str(), 1);
  ::setenv("BENCH_LISTEN_FILE", listen_file.c_str(), 1);

  std::optional<double> result;
  {
    auto backend = std::make_shared<fw::headless::HeadlessBackend>();
    backend->set_state_dir(dir / "state");
    auto app = doravik_desktop_lib::build_application(backend);
    if (!app) {
      std::fprintf(stderr, "bench: %s\n", app.error().c_str());
      return std::nullopt;
    }
    fw::headless::Harness harness(std::move(*app), backend, [](fw::AppHandle& h, const fw::RunEvent& ev) {
      doravik_desktop_lib::handle_run_event(h, ev);
    });
    auto* state = harness.handle().state<doravik_desktop_lib::server::ServerManagerState>();
    auto deadline = Clock::now() + std::chrono::seconds(20);
    uint64_t ready_at = 0;
    while (Clock::now() < deadline) {
      bool ready = false;
      {
        auto lock = state->lock();
        ready = lock->server_status.state == "ready";
      }
      if (ready) {
        ready_at = monotonic_ns();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    auto listened = read_listen_time(listen_file);
    if (ready_at && listened) result = (static_cast<double>(ready_at) - static_cast<double>(*listened)) / 1e6;
    harness.stop();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: supervision_bench <bench_server.mjs> [rounds]\n");
    return 2;
  }
  const std::string entry = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::printf("\nSupervision (medians; probe costs over %d requests each, alternating blocks)\n", rounds);
  std::printf("  %-44s %10s %10s %7s\n", "", "shell", "libcurl", "ratio");
  uint16_t refused = 0;
  ::close(listen_loopback(&refused));
  auto [refused_ours, refused_curl] = compare(refused, rounds);
  row("probe against a refused port", "µs", refused_ours, refused_curl);
  {
    HealthyServer healthy;
    auto [healthy_ours, healthy_curl] = compare(healthy.port(), rounds);
    row("probe against a healthy server", "µs", healthy_ours, healthy_curl);
  }

  std::vector<double> ready;
  for (int i = 0; i < 5; ++i) {
    if (auto ms = launch_to_ready(entry)) ready.push_back(*ms);
  }
  if (ready.empty()) {
    std::printf("  launched server listening → \"ready\" published: no result\n");
    return 1;
  }
  row("launched server listening → \"ready\" published", "ms", median(ready), 0);
  return 0;
}
