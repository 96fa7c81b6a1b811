/*
 * Creates and removes the private directory of a run. The process id in the directory's name is
 * what ties it to its owner: a later start reads it back, asks the system whether that process
 * still exists and deletes only what is left over. Both ways of removal end in remove_dir_at,
 * which works relative to open directory descriptors.
 */
#include "core/run_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace fw::detail {

namespace {

constexpr std::string_view kPrefix = "fw-";
constexpr size_t kSuffixLength = 6;  // mkdtemp's XXXXXX

// The pid of a name "fw-<pid>-XXXXXX" (pid without leading zeros, suffix of letters and digits).
std::optional<pid_t> run_dir_pid(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  size_t dash = name.find('-');
  // INT_MAX has ten digits, so a longer number is refused before the sum could overflow. Refusing
  // a leading '0' also rules out pid 0, which kill() would take as the caller's process group.
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || name[0] == '0') return std::nullopt;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  std::string_view suffix = name.substr(dash + 1);
  if (suffix.size() != kSuffixLength) return std::nullopt;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only probes. EPERM means that the process exists under another
// user, so ESRCH alone counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

int open_dir_at(int at, const char* name) {
  int fd;
  do fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Empties the directory `name` under `parent_fd` (files and links only) and removes it; with
// `expected`, only when it is still that directory.
void remove_dir_at(int parent_fd, const char* name, const struct stat* expected) {
  int fd = open_dir_at(parent_fd, name);
  if (fd < 0) return;
  struct stat st {};
  // The entry may have been replaced between the caller's stat and this open; device and inode
  // numbers show whether it is the same directory.
  if (::fstat(fd, &st) != 0 || (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);  // owns fd from here on
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ::unlinkat(fd, e->d_name, 0);  // fails for a directory, which then stays
  }
  ::closedir(dir);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

std::filesystem::path run_dir_base() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') return run;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
  return "/tmp";
}

Result<std::filesystem::path> make_run_dir(const std::filesystem::path& base) {
  std::string tmpl = (base / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) return os_error_of("mkdtemp " + tmpl, errno);
  return std::filesystem::path(tmpl);
}

// Expects the path as make_run_dir returns it; with a trailing slash, filename() would be empty.
void remove_run_dir(const std::filesystem::path& dir) {
  int parent = open_dir_at(AT_FDCWD, dir.parent_path().c_str());
  if (parent < 0) return;
  remove_dir_at(parent, dir.filename().c_str(), nullptr);
  ::close(parent);
}

void remove_stale_run_dirs(const std::filesystem::path& base) {
  int base_fd = open_dir_at(AT_FDCWD, base.c_str());
  if (base_fd < 0) return;
  // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
  // and base_fd stays usable for the calls relative to it.
  int list_fd = ::dup(base_fd);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(base_fd);
    return;
  }
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    auto pid = run_dir_pid(e->d_name);
    // Directories of running processes, our own included, are passed over here.
    if (!pid || !process_gone(*pid)) continue;
    struct stat st {};
    if (::fstatat(base_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    remove_dir_at(base_fd, e->d_name, &st);
  }
  ::closedir(dir);
  ::close(base_fd);
}

}  // namespace fw::detail
