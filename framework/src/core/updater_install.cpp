// Unpacking a release and putting it in the place of the installed application.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/lazy_library.hpp"
#include "core/updater_detail.hpp"
#include "framework/environment.hpp"

namespace fw::detail {

namespace fs = std::filesystem;

namespace {

// Far above any real release; stops an archive that expands without end.
constexpr uint64_t kMaxUnpackedBytes = 8ull << 30;
// Bounds the link targets expanded for one starting link, so two links that point at each other
// end in a refusal instead of an endless loop.
constexpr int kMaxLinkHops = 40;

std::string errno_text(int err) { return std::strerror(err); }

LazyLibrary& archive_library() {
  static LazyLibrary library({"libarchive.so.13"}, {
      "archive_entry_filetype", "archive_entry_hardlink", "archive_entry_pathname", "archive_entry_perm",
      "archive_entry_set_hardlink", "archive_entry_set_pathname", "archive_entry_set_perm",
      "archive_entry_size", "archive_entry_symlink", "archive_error_string", "archive_read_data_block",
      "archive_read_free", "archive_read_new", "archive_read_next_header", "archive_read_open_fd",
      "archive_read_support_filter_gzip", "archive_read_support_format_tar", "archive_write_close",
      "archive_write_data_block", "archive_write_disk_new", "archive_write_disk_set_options",
      "archive_write_finish_entry", "archive_write_free", "archive_write_header"});
  return library;
}
#define ARCHIVE_FN(fn) FW_LAZY(archive_library(), fn)

struct ArchiveReadDeleter {
  void operator()(archive* a) const { ARCHIVE_FN(archive_read_free)(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { ARCHIVE_FN(archive_write_free)(a); }
};

std::string archive_message(archive* a) {
  const char* s = ARCHIVE_FN(archive_error_string)(a);
  std::string text = s ? s : "unknown error";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The entry's path relative to the tree with "." parts dropped; empty for the tree itself.
Result<std::vector<std::string>> entry_components(std::string_view path, std::string_view shown) {
  if (path.empty()) return make_error("the update archive holds an entry without a name");
  if (path.front() == '/') return make_error("the update archive holds an absolute path: " + std::string(shown));
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts and "." vanish, so "./app//bin/" gives "app" and "bin"; the trailing slash only
  // adds one last empty part.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused even where it would cancel out, as in "a/../b": if a were a link, the name alone
    // would not tell where the path ends.
    if (part == "..") return make_error("the update archive holds a path that leaves its directory: " + std::string(shown));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

// lstat looks at the name itself, so a link to a directory does not count as S_IFDIR. A path that
// cannot be examined counts as no match.
bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Whether a link at `link` (relative to root, its parents real directories) resolves inside
// root, following the links it passes through as the kernel would.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& link) {
  std::vector<std::string> at(link.begin(), link.end() - 1);  // physical directory, all real
  std::vector<std::string> todo;
  int hops = 0;
  auto push_target = [&](const std::string& target) -> bool {
    // An absolute target would not follow the tree when it is moved to its final place, so it is
    // refused wherever it points.
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= target.size()) {
      size_t slash = target.find('/', start);
      parts.push_back(target.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The target goes in front of the parts still waiting, because those apply to the place the
    // link leads to.
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return ++hops <= kMaxLinkHops;
  };
  auto read_link = [&](const fs::path& p) -> std::optional<std::string> {
    std::error_code ec;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    return t.string();
  };
  auto first = read_link(join(root, link));
  if (!first || !push_target(*first)) return false;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.erase(todo.begin());
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = join(root, at);
    if (lstat_is(here, S_IFLNK)) {
      // A relative target starts from the directory that holds the link, so the link's own name
      // comes off before the target is walked.
      at.pop_back();
      auto t = read_link(here);
      if (!t || !push_target(*t)) return false;
    }
    // A missing part cannot be a link; the rest resolves by name alone.
  }
  return true;
}

// Every directory on the way to parts (and the last part itself) is real, not a link.
bool no_links_on_path(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    p /= parts[i];
    // The last part must be a regular file, the others real directories. As this runs while
    // unpacking, a hard link to a file that comes later in the archive is refused too, since lstat
    // does not find it yet.
    if (!lstat_is(p, i + 1 < parts.size() ? S_IFDIR : S_IFREG)) return false;
  }
  return true;
}

}  // namespace

Result<InstallTarget> locate_installation(const std::optional<fs::path>& configured) {
  InstallTarget target;
  std::error_code ec;
  if (configured) {
    // canonical resolves links, so a configured link to /usr is compared as /usr with the shared
    // directories below.
    target.dir = fs::canonical(*configured, ec);
    if (ec || !fs::is_directory(target.dir))
      return make_error("the installed application directory " + configured->string() + " does not exist");
  } else {
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return make_error("cannot find the running application's executable: " + ec.message());
    if (exe.parent_path().filename() != "bin")
      return make_error("this copy of the application is not installed in a directory of its own (its executable " +
                        exe.string() + " is not in a bin/ directory), so it cannot update itself");
    // For /opt/app/bin/tool this gives dir /opt/app and executable bin/tool. /usr/bin/tool gives
    // /usr, which the list below refuses.
    target.dir = exe.parent_path().parent_path();
    target.executable = fs::path("bin") / exe.filename();
  }
  // A directory shared with other software must never be swapped out as a whole.
  std::vector<fs::path> shared = {"/", "/usr", "/usr/local", "/opt", "/home", "/root", "/var", "/etc", "/tmp"};
  if (std::optional<std::string> home = home_from_environment(); home && !home->empty()) {
    shared.push_back(fs::weakly_canonical(*home, ec));
    shared.push_back(fs::weakly_canonical(fs::path(*home) / ".local", ec));
  }
  // Only an exact match is refused; a directory below a shared one, such as /opt/app, passes.
  for (const auto& s : shared)
    if (target.dir == s)
      return make_error("the application is installed in " + target.dir.string() +
                        ", which other software shares; install it in a directory of its own to update it in place");
  if (!fs::is_directory(target.dir / "bin"))
    return make_error("the installed application directory " + target.dir.string() + " has no bin/ directory");
  return target;
}

// Each entry is checked, rewritten to a path under dest and then written, while symbolic links are
// also noted for a check after the loop. An error leaves in dest whatever was unpacked before it,
// so the contents of dest count only on success.
Result<fs::path> unpack_release(int fd, const fs::path& dest) {
  if (std::string why; !archive_library().ready(&why)) return make_error("could not start unpacking the update: " + why);
  std::unique_ptr<archive, ArchiveReadDeleter> in(ARCHIVE_FN(archive_read_new)());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(ARCHIVE_FN(archive_write_disk_new)());
  if (!in || !out) return make_error("could not start unpacking the update");
  ARCHIVE_FN(archive_read_support_filter_gzip)(in.get());
  ARCHIVE_FN(archive_read_support_format_tar)(in.get());
  // Our own checks come first (for clear descriptions); these are the second line of defence,
  // above all against writing through a link that an earlier entry made.
  ARCHIVE_FN(archive_write_disk_set_options)(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // libarchive reads on from the descriptor's current position, so that has to be the start of the
  // file.
  if (lseek(fd, 0, SEEK_SET) != 0) return os_error_of("could not read the downloaded update", errno);
  if (ARCHIVE_FN(archive_read_open_fd)(in.get(), fd, 1 << 16) != ARCHIVE_OK)
    return make_error("the update is not a tar.gz archive: " + archive_message(in.get()));

  std::vector<std::vector<std::string>> links;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = ARCHIVE_FN(archive_read_next_header)(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return make_error("the update archive is damaged: " + archive_message(in.get()));
    const char* raw = ARCHIVE_FN(archive_entry_pathname)(entry);
    if (!raw) return make_error("the update archive holds an entry whose name cannot be read");
    std::string shown = raw;
    const std::vector<std::string> parts = FW_TRY(entry_components(shown, shown));
    if (parts.empty()) continue;  // "./" itself: the tree exists already

    const char* hardlink = ARCHIVE_FN(archive_entry_hardlink)(entry);
    mode_t type = ARCHIVE_FN(archive_entry_filetype)(entry);
    if (hardlink) {
      const std::vector<std::string> target = FW_TRY(entry_components(hardlink, shown + " -> " + hardlink));
      if (target.empty() || !no_links_on_path(dest, target))
        return make_error("the update archive holds a link that leaves its directory: " + shown);
      // The archive names the target from its own top. Left as it is, a relative name would be
      // looked up in the process's working directory instead of dest.
      ARCHIVE_FN(archive_entry_set_hardlink)(entry, join(dest, target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = ARCHIVE_FN(archive_entry_symlink)(entry);
      if (!target || !*target || target[0] == '/')
        return make_error("the update archive holds a link that leaves its directory: " + shown);
      links.push_back(parts);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return make_error("the update archive holds a device or other special file: " + shown);
    }
    // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky, which
    // ARCHIVE_EXTRACT_PERM could otherwise restore: 04755 becomes 0755.
    ARCHIVE_FN(archive_entry_set_perm)(entry, ARCHIVE_FN(archive_entry_perm)(entry) & 0777);
    ARCHIVE_FN(archive_entry_set_pathname)(entry, join(dest, parts).c_str());

    if (ARCHIVE_FN(archive_write_header)(out.get(), entry) != ARCHIVE_OK)
      return make_error("could not unpack " + shown + ": " + archive_message(out.get()));
    // A hard link shares its target's content, so nothing is copied for it; reading the next
    // header skips any data the entry carries.
    if (ARCHIVE_FN(archive_entry_size)(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = ARCHIVE_FN(archive_read_data_block)(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return make_error("the update archive is damaged: " + archive_message(in.get()));
        // total runs across all entries, so many medium files reach the limit just as one huge
        // file does. The test comes before the block is written.
        total += size;
        if (total > kMaxUnpackedBytes) return make_error("the update archive unpacks to more than 8 GiB");
        if (ARCHIVE_FN(archive_write_data_block)(out.get(), block, size, offset) != ARCHIVE_OK)
          return make_error("could not unpack " + shown + ": " + archive_message(out.get()));
      }
    }
    if (ARCHIVE_FN(archive_write_finish_entry)(out.get()) != ARCHIVE_OK)
      return make_error("could not unpack " + shown + ": " + archive_message(out.get()));
  }
  // libarchive puts off some directory permissions and times until close, so a failure here means
  // an incomplete tree.
  if (ARCHIVE_FN(archive_write_close)(out.get()) != ARCHIVE_OK)
    return make_error("could not finish unpacking the update: " + archive_message(out.get()));

  const fs::path root = FW_TRY(release_root(dest));
  // Links are judged on the finished tree, where nothing can change their meaning any more, and
  // against the directory that becomes the installation: a link may not point beside it.
  const bool nested = root != dest;
  for (auto link : links) {
    std::string shown;
    for (const auto& p : link) shown += (shown.empty() ? "" : "/") + p;
    if (!lstat_is(join(dest, link), S_IFLNK)) continue;  // a later entry replaced it
    // The noted path starts at dest, but root is one level deeper: "app-2/bin/x" becomes "bin/x"
    // for the root dest/app-2. The first part is that directory for each link, as release_root
    // accepts a subdirectory only when it is alone in dest.
    if (nested) link.erase(link.begin());
    if (link.empty() || !link_stays_inside(root, link))
      return make_error("the update archive holds a link that leaves its directory: " + shown);
  }
  return root;
}

Result<fs::path> release_root(const fs::path& dest) {
  // A real bin/ at the top decides at once, whatever lies beside it. The nested form needs exactly
  // one entry, so "app-2/" next to a loose README is refused.
  if (lstat_is(dest / "bin", S_IFDIR)) return dest;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dest, ec)) entries.push_back(e.path());
  if (!ec && entries.size() == 1 && lstat_is(entries[0], S_IFDIR) && lstat_is(entries[0] / "bin", S_IFDIR))
    return entries[0];
  return make_error("the update archive does not hold an application directory (no bin/ at its top)");
}

Status check_release_version(const fs::path& root, const SemVer& offered, const SemVer& running) {
  constexpr size_t kMaxVersionBytes = 256;
  const fs::path file = root / "VERSION";
  std::string text;
  // O_NOFOLLOW repeats the link test at the moment of opening, in case the name changed after
  // lstat. A missing file and one of the wrong type end in the same error.
  int fd = lstat_is(file, S_IFREG) ? open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (fd < 0) return make_error("the update archive does not state its version (no VERSION file at its top)");
  // One byte more than allowed, so that an overlong file shows itself: 257 bytes read is too long,
  // 256 still passes.
  char buffer[kMaxVersionBytes + 1];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxVersionBytes)
    return make_error("the update archive's VERSION file is not a version");
  std::string_view v(buffer, static_cast<size_t>(n));
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // "v1.4.0" with a line break at its end reaches the parser as "1.4.0".
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto stated = SemVer::parse(v);
  if (!stated) return make_error("the update archive's VERSION file is not a version");
  if (stated->compare(offered) != 0)
    return make_error("the update archive holds version " + stated->to_string() + ", not the offered " +
                      offered.to_string());
  // Equality with the offer is not enough: running 2.0.0 with 1.9.0 both offered and stated passes
  // the test above and is stopped here.
  if (stated->compare(running) <= 0)
    return make_error("the update archive holds version " + stated->to_string() + ", which is not newer than the running " +
                      running.to_string());
  return {};
}

Status swap_installation(const fs::path& target, const fs::path& new_root) {
  // The exchange swaps both names in one step, so target exists at each moment and the old tree
  // ends up at new_root. Both paths must exist on one filesystem. Only the error codes that mean
  // the exchange is unavailable lead to the fallback; after any other, nothing has moved.
  if (renameat2(AT_FDCWD, new_root.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return os_error_of("could not replace " + target.string(), err);

  // No atomic exchange on this filesystem: move the old one aside, move the new one in, and
  // put the old one back if the second step fails.
  fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old-XXXXXX");
  // mkdtemp fills in the XXXXXX in place, so it needs a writable copy, from which the final name
  // is taken back. The empty directory it makes reserves the name, and rename may put a directory
  // over an empty one.
  std::string aside_buf = aside.string();
  if (!mkdtemp(aside_buf.data())) return os_error_of("could not replace " + target.string(), errno);
  aside = aside_buf;
  // Once this succeeds there is nothing at target until the next rename, a gap the exchange does
  // not have.
  if (rename(target.c_str(), aside.c_str()) != 0) {
    err = errno;
    rmdir(aside.c_str());
    return os_error_of("could not move the installed application aside", err);
  }
  if (rename(new_root.c_str(), target.c_str()) != 0) {
    err = errno;
    // err keeps the first failure, because this rename can set errno anew. If the old tree cannot
    // go back, it stays at aside and the message names that path.
    if (rename(aside.c_str(), target.c_str()) != 0)
      return os_error(err, "could not move the new version into place (" + errno_text(err) +
                               ") nor restore the installed one; it is kept in " + aside.string());
    return os_error(err, "could not move the new version into place: " + errno_text(err) +
                             "; the installed version was kept");
  }
  // Reaches the same end state as the exchange, with the old tree at new_root. If that fails,
  // removal of the old tree is attempted and the call still succeeds, since the new version is
  // already in place.
  if (rename(aside.c_str(), new_root.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace fw::detail
