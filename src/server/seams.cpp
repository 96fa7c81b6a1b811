/*
 * Supplies the working implementations behind the three interfaces, plus the default program
 * directories. Each accessor builds its object on first use and returns a reference to that one
 * instance; SupervisionDeps::real() wraps the three references in shared pointers that own
 * nothing. Copies of that struct therefore all reach the same clock, environment and launcher.
 */
#include "server/seams.hpp"

#include <cstdlib>
#include <thread>

extern char** environ;

namespace doravik_desktop_lib::server {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint until) override { std::this_thread::sleep_until(until); }
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // A variable that is set but empty yields an empty string, not nullopt. The text is copied
    // because a later change to the environment may invalidate the pointer.
    return std::string(value);
  }
  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }
};

class ForkExecLauncher final : public ProcessLauncher {
 public:
  fw::Result<ServerProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment,
                                  const std::optional<std::filesystem::path>& working_dir) override {
    return ServerProcess::spawn(program, args, environment, working_dir);
  }
};

// The real parts are never destroyed, since a worker may still use them while the process ends;
// the shared pointers below never delete them.
template <class T>
std::shared_ptr<T> unowned(T& object) {
  // The aliasing constructor pairs an empty owner with the object's address: get() is non-null,
  // use_count() is 0 and no deleter runs, so the object must outlive each copy.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace

std::vector<std::string> Environment::leading_program_dirs() const { return {"/opt/homebrew/bin", "/usr/local/bin"}; }

std::vector<std::string> Environment::trailing_program_dirs() const { return {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}; }

Clock& real_clock() {
  static auto* clock = new SteadyClock;
  return *clock;
}

const Environment& process_environment() {
  static const auto* environment = new ProcessEnvironment;
  return *environment;
}

ProcessLauncher& real_launcher() {
  static auto* launcher = new ForkExecLauncher;
  return *launcher;
}

SupervisionDeps SupervisionDeps::real() {
  return SupervisionDeps{unowned(real_clock()), unowned(process_environment()), unowned(real_launcher())};
}

}  // namespace doravik_desktop_lib::server
