// The updater plugin: settings, the release manifest, and download-verify-unpack-replace.
//
// Release manifest (JSON, at each endpoint):
//   {"version": "1.3.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../app.tar.gz", "signature": "<.minisig text>"}}}
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "core/updater_detail.hpp"
#include "framework/plugins.hpp"

namespace fw {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxManifestBytes = 1 << 20;
constexpr uint64_t kMaxArchiveBytes = 1ull << 30;
// The time limit bounds the connection and any pause in the transfer; the download as a whole
// may take longer on a slow link, but never more than this.
constexpr std::chrono::minutes kMaxDownloadTime{30};

// The result is the key looked up under `platforms` in the manifest. It is settled when the
// program is compiled, so a 32-bit x86 Linux build asks for linux-i686 even on a 64-bit machine.
std::string platform_target() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "-x86_64";
#elif defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__arm__)
  return os + "-armv7";
#elif defined(__i386__)
  return os + "-i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return os + "-riscv64";
#else
  return os + "-unknown";
#endif
}

// Absent or null: none. The error names the key only; callers say whose key it is.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_error(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(it->get<std::string>());
}

// Two installs never overlap, and once one has replaced an installation nothing more is
// installed there by this process: the next step is its restart.
std::mutex g_install_mutex;
// Holds directories as locate_installation returned them, and is touched only with g_install_mutex
// held. It lives in memory, so the restarted program begins with an empty set.
std::set<fs::path> g_replaced;

// Owns a temporary file's descriptor and name and gives up both on destruction, so each early
// return of download_and_install cleans up. After a failed create() the path stays empty and
// nothing is unlinked.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  // 0 or the errno of the failure.
  int create(const fs::path& dir, const std::string& stem) {
    std::string tmpl = (dir / (stem + "XXXXXX")).string();
    // mkostemp writes the chosen name over the six X characters in tmpl, so path_ can be set only
    // afterwards.
    fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    path_ = tmpl;
    return 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Owns a temporary directory and removes it with whatever it still contains. Removal uses the
// error_code overload because a filesystem error thrown from a destructor would end the program.
class TempDir {
 public:
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  int create(const fs::path& dir, const std::string& stem) {
    std::string tmpl = (dir / (stem + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return errno;
    path_ = tmpl;
    return 0;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Permission errors and a read-only filesystem get the advice to reinstall elsewhere; other
// failures, such as a full disk (ENOSPC), carry only the system's reason.
Error cannot_write_beside(const fs::path& dir, int err) {
  if (err == EACCES || err == EPERM || err == EROFS)
    return os_error(err, "the update cannot be installed: " + dir.string() + " is not writable by this user (" +
                             std::strerror(err) +
                             "); reinstall the application in a directory you own to update it in place");
  return os_error(err,
                  "the update cannot be installed: cannot write in " + dir.string() + " (" + std::strerror(err) + ")");
}

}  // namespace

// Checks types only. A missing or null endpoint list passes here as an empty one, which build()
// refuses, as it does a blank key.
Result<UpdaterSettings> UpdaterSettings::from_json(const Json& entry) {
  if (!entry.is_object()) return make_error("the updater settings must be a JSON object");
  UpdaterSettings s;
  if (auto it = entry.find("endpoints"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) return make_error("updater setting `endpoints` must be a list of addresses");
    for (const auto& e : *it) {
      if (!e.is_string()) return make_error("updater setting `endpoints` must be a list of addresses");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  auto pubkey = optional_text(entry, "pubkey");
  auto ca_file = optional_text(entry, "caFile");
  auto install_dir = optional_text(entry, "installDir");
  // All three results are checked before any is dereferenced below. A numeric caFile, for
  // instance, gives "updater setting `caFile` must be a text".
  for (const auto* r : {&pubkey, &ca_file, &install_dir})
    if (!*r) return make_error("updater setting " + r->error());
  s.pubkey = pubkey->value_or("");
  s.ca_file = *ca_file;
  // An empty installDir counts as unset, whereas an empty caFile is passed on as given.
  if (*install_dir && !(*install_dir)->empty()) s.install_dir = fs::path(**install_dir);
  s.target = platform_target();
  return s;
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  settings_.pubkey = std::move(key);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

// Refuses unusable settings before any request is made. The Updater gets copies, so later changes
// to the builder do not reach it.
Result<Updater> UpdaterBuilder::build() {
  if (settings_.endpoints.empty()) return make_error("no update endpoint is configured");
  for (const auto& e : settings_.endpoints)
    if (!detail::is_https_address(e)) return make_error("the update endpoint is not an HTTPS address: " + e);
  if (settings_.pubkey.find_first_not_of(" \t\r\n") == std::string::npos)
    return make_error("no update public key is configured");
  // The parsed key is dropped: this call only brings a malformed key to light early, and
  // download_and_install parses the text again.
  FW_TRY(detail::parse_minisign_key(settings_.pubkey));
  if (timeout_.count() <= 0) return make_error("the update request time limit must be positive");
  if (settings_.target.empty()) settings_.target = platform_target();
  Updater u;
  u.settings_ = settings_;
  u.current_ = current_;
  u.timeout_ = timeout_;
  return u;
}

namespace detail {

// Has three outcomes: an error for an unusable manifest, an empty optional when nothing newer is
// offered, and otherwise an Update ready to install.
Result<std::optional<Update>> read_manifest(const std::string& url, const std::string& body, const Updater& updater) {
  auto bad = [&](const std::string& why) { return make_error("the release manifest at " + url + " " + why); };
  // With exceptions turned off, a syntax error yields a discarded value, which the next line tests
  // for.
  Json m = Json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return bad("is not a JSON object");
  auto v = m.find("version");
  if (v == m.end() || !v->is_string()) return bad("has no `version`");
  std::string_view vt = v->get_ref<const std::string&>();
  // A single leading v is dropped, so "v1.3.0" is read as 1.3.0.
  if (!vt.empty() && vt.front() == 'v') vt.remove_prefix(1);
  auto version = SemVer::parse(vt);
  if (!version) return bad("has a `version` that is not a semantic version");
  auto notes = optional_text(m, "notes");
  auto pub_date = optional_text(m, "pub_date");
  for (const auto* r : {&notes, &pub_date})
    if (!*r) return bad("is not usable: " + r->error());
  // This comes before the platform lookup, so a manifest without our target is an error only when
  // its version is newer. Running 1.3.0, both 1.3.0 and 1.2.9 end here with no update.
  if (version->compare(updater.current_) <= 0) return std::optional<Update>{};

  const std::string& target = updater.settings_.target;
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return bad("has no `platforms`");
  auto entry = platforms->find(target);
  if (entry == platforms->end())
    return bad("offers version " + version->to_string() + " but no release for " + target);
  if (!entry->is_object()) return bad("has an unusable entry for " + target);
  auto u = entry->find("url");
  auto s = entry->find("signature");
  if (u == entry->end() || !u->is_string() || !detail::is_https_address(u->get<std::string>()))
    return bad("has no HTTPS `url` for " + target);
  // Only presence is checked; the signature text is parsed when the update is installed.
  if (s == entry->end() || !s->is_string() || s->get_ref<const std::string&>().empty())
    return bad("has no `signature` for " + target);

  Update update;
  update.version = version->to_string();
  update.current_version = updater.current_.to_string();
  update.notes = *notes;
  update.pub_date = *pub_date;
  update.url = u->get<std::string>();
  update.signature = s->get<std::string>();
  // Settings and time limit are copied, so the Update does not depend on the Updater living on.
  update.settings_ = updater.settings_;
  update.timeout_ = updater.timeout_;
  return std::optional<Update>(std::move(update));
}

}  // namespace detail

Result<std::optional<Update>> Updater::check() {
  if (settings_.endpoints.empty()) return make_error("no update endpoint is configured");
  std::optional<Error> last;
  // Endpoints are tried in turn; the first that answers with a usable manifest decides.
  for (const auto& url : settings_.endpoints) {
    std::string body;
    detail::HttpsRequest req{.url = url, .ca_file = settings_.ca_file, .connect_limit = timeout_,
                             .total_limit = timeout_, .max_bytes = kMaxManifestBytes, .what = "the release manifest"};
    Status got = detail::https_get(req, [&](std::string_view piece) { body.append(piece); return true; }, nullptr);
    if (!got) {
      last = std::move(got).error_info();
      continue;
    }
    auto update = detail::read_manifest(url, body, *this);
    // An empty optional is a success too: an endpoint that offers nothing newer ends the search,
    // and later ones are not asked.
    if (update) return update;
    last = std::move(update).error_info();
  }
  // The list is not empty and each pass that does not return sets last, so it holds the error of
  // the final endpoint.
  return *last;
}

// Works from cheap checks to the irreversible step: key and signature text, target directory,
// download, verification, unpacking, version check, swap. The installation is replaced only after
// all the others have succeeded, and both temporaries are removed on every return.
Status Update::download_and_install() {
  // A second caller gets an error at once instead of waiting; the lock is held until this method
  // returns.
  std::unique_lock lock(g_install_mutex, std::try_to_lock);
  if (!lock) return make_error("another update is being installed right now");
  const detail::MinisignKey key = FW_TRY(detail::parse_minisign_key(settings_.pubkey));
  const detail::MinisignSignature sig = FW_TRY(detail::parse_minisign_signature(signature));
  // A signature made with a different key is refused here, before anything is downloaded.
  FW_TRY(detail::check_key_id(key, sig));
  const detail::InstallTarget target = FW_TRY(detail::locate_installation(settings_.install_dir));
  if (g_replaced.count(target.dir))
    return make_error("an update has already been installed; restart the application to use it");
  const fs::path parent = target.dir.parent_path();
  const std::string name = target.dir.filename().string();

  // Everything is written beside the installation, so the final step is a rename on one
  // filesystem, and a directory we may not write to is found before the download.
  TempFile download;
  // For an installation directory called app the file is named .app.download- plus six random
  // characters.
  if (int err = download.create(parent, "." + name + ".download-")) return cannot_write_beside(parent, err);
  std::string write_error;
  detail::HttpsRequest req{.url = url, .ca_file = settings_.ca_file, .connect_limit = timeout_,
                           .total_limit = kMaxDownloadTime, .stall_limit = timeout_, .max_bytes = kMaxArchiveBytes,
                           .what = "the update"};
  const int fd = download.fd();
  FW_TRY(detail::https_get(
      req,
      [&](std::string_view piece) {
        while (!piece.empty()) {
          // write may take only part of a piece: if 4096 of 10000 bytes are stored, the loop goes
          // round again with the remaining 5904.
          ssize_t n = write(fd, piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // The callback can only return false to stop the transfer, so the reason travels
            // through write_error, which https_get is also given.
            write_error = "could not store the update beside the installation in " + parent.string() + ": " +
                          std::strerror(errno);
            return false;
          }
          piece.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      },
      &write_error));

  // Must come before unpacking, so that no archive content is interpreted until its signature has
  // been checked. Both steps use the same open descriptor rather than the name, so they work on
  // the same file even if the name is replaced meanwhile.
  FW_TRY(detail::verify_minisign(key, sig, fd));

  // A sibling of the installation, so that the unpacked tree can be renamed into place.
  TempDir stage;
  if (int err = stage.create(parent, "." + name + ".new-")) return cannot_write_beside(parent, err);
  const fs::path root = FW_TRY(detail::unpack_release(fd, stage.path()));
  // Without this check an archive lacking the program's executable would replace an installation
  // that has it.
  if (target.executable && !fs::is_regular_file(root / *target.executable))
    return make_error("the update archive has no " + target.executable->string());
  auto offered = SemVer::parse(version);
  auto running = SemVer::parse(current_version);
  if (!offered || !running) return make_error("the update does not carry a usable version");
  FW_TRY(detail::check_release_version(root, *offered, *running));
  // The new files reach the disk before they take the old ones' place.
  syncfs(download.fd());
  FW_TRY(detail::swap_installation(target.dir, root));
  // Recorded only after a successful swap, so a failed attempt can be repeated in the same
  // process.
  g_replaced.insert(target.dir);
  return {};
}

}  // namespace fw
