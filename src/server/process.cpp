/*
 * Runs the server as a child process: spawn forks, execs and hands back an object holding the pid,
 * through which the caller polls, waits and sends signals. try_wait and wait both reap the child
 * and store its raw wait status in status_, which the other methods consult. Once that is set,
 * signal refuses to act, and exit_status_text has something to describe; before that its text is
 * empty.
 */
#include "server/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace doravik_desktop_lib::server {
namespace {

// Every signal Linux names (SIGIOT and SIGPOLL are other names of SIGABRT and SIGIO, SIGCLD of
// SIGCHLD). Real-time signals have numbers only.
const char* signal_name(int sig) {
  // An alias such as SIGIOT can't get a label of its own: it would repeat a case value and not
  // compile. Null makes exit_status_text print the number alone.
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// The error of a failed call by its errno alone: the text is the system's description.
fw::Error errno_error(int error_number) { return fw::os_error(error_number, std::strerror(error_number)); }

}  // namespace

// The source gives up the pid, so two objects never wait for or signal the same child.
ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  pid_ = o.pid_;
  status_ = o.status_;
  o.pid_ = -1;
  return *this;
}

fw::Result<ServerProcess> ServerProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::string>& environment,
                                               const std::optional<std::filesystem::path>& working_dir) {
  // These arrays only borrow the strings' storage. They are built before the fork, so the child
  // need not allocate.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // fork + exec so the child can change directory and shed every inherited descriptor (the
  // single-instance socket, the display connection) even where they lack close-on-exec. An exec
  // failure travels back through a close-on-exec pipe.
  int pipefd[2];
  // A successful exec closes the child's write end, which the parent sees as end of file.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno_error(errno);
  std::string dir = working_dir ? working_dir->string() : std::string();
  pid_t pid = ::fork();
  if (pid < 0) {
    // The close calls below may overwrite errno.
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return errno_error(e);
  }
  if (pid == 0) {
    // Sends the errno as a raw int; _exit then skips the exit handlers and stdio buffers copied
    // from the parent.
    auto fail = [&](int e) {
      ssize_t ignored = ::write(pipefd[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    // The signal mask and ignored signals survive execve, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null_fd, fd) < 0) fail(errno);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(errno);
    // Everything above the standard streams goes, except the error pipe (close-on-exec itself).
    int keep = pipefd[1];
    // With keep at 7 this closes 3 to 6, then 8 and up. With keep at 3 the first range would be
    // empty, which close_range rejects, so it is skipped.
    if ((keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) ||
        ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) {
      // The cap bounds the loop when the limit is unknown or huge.
      long max_fd = ::sysconf(_SC_OPEN_MAX);
      if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
      for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(pipefd[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child execs (0 bytes) or reports an errno. The parent's own write end must
    // be closed first, or end of file would never come.
    n = ::read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the failed child so that no zombie remains.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fw::os_error(child_errno,
                        std::string(std::strerror(child_errno)) + " (os error " + std::to_string(child_errno) + ")");
  }
  return ServerProcess(pid);
}

fw::Result<bool> ServerProcess::try_wait() {
  // A reaped pid can't be waited for again, so the stored status answers later calls.
  if (status_) return true;
  if (pid_ <= 0) return fw::make_error("no process");
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno_error(errno);
  if (r == 0) return false;
  status_ = status;
  return true;
}

void ServerProcess::wait() {
  if (status_ || pid_ <= 0) return;
  int status;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    // On any other failure status_ stays empty.
    return;
  }
}

fw::Status ServerProcess::signal(int sig) {
  // After reaping, the system may give the pid to an unrelated process.
  if (status_) return fw::make_error("the process has already been reaped");
  // To kill, 0 or -1 would mean a whole group or every process it may signal.
  if (pid_ <= 0) return fw::make_error("no process");
  if (::kill(pid_, sig) != 0) return errno_error(errno);
  return {};
}

std::string ServerProcess::exit_status_text() const {
  if (!status_) return {};
  // For example, raw 256 gives "exit status: 1", and 139 (128 + 11) gives "signal: 11 (SIGSEGV)
  // (core dumped)".
  int s = *status_;
  if (WIFEXITED(s)) return "exit status: " + std::to_string(WEXITSTATUS(s));
  if (WIFSIGNALED(s)) {
    int sig = WTERMSIG(s);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
    if (WCOREDUMP(s)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(s);
}

}  // namespace doravik_desktop_lib::server
