// Real parts for the update tests: a test certificate authority and a local HTTPS file server
// (openssl s_server), minisign keys and signatures made by the minisign tool, tar.gz archives
// written with libarchive, and a fake installed application directory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins.hpp"

extern char** environ;

namespace update_fixture {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

// A temporary directory, removed with everything below it.
class TempDir {
 public:
  explicit TempDir(const char* stem = "doravik-update-") {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

struct ToolResult {
  int status = -1;  // exit status, or -1 when it did not end in time or could not start
  std::string output;
};

// Runs a program with an argument vector (no shell), stdin from /dev/null, stdout and stderr
// collected; killed when it outlives the limit.
inline ToolResult run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  ToolResult result;
  TempDir scratch("doravik-tool-");
  fs::path out = scratch / "output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    result.output = "cannot start " + argv[0];
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      result.output = read_file(out) + "\n(killed: took too long)";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.output = read_file(out);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

inline bool tool_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
  ToolResult r = run_tool(argv, cwd);
  if (r.status != 0) ADD_FAILURE() << argv[0] << " failed: " << r.output;
  return r.status == 0;
}

// A certificate authority and a certificate for 127.0.0.1 that it signed, made once per process.
class TestPki {
 public:
  static const TestPki& get() {
    static TestPki pki;
    return pki;
  }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  fs::path cert() const { return dir_ / "server.pem"; }
  fs::path key() const { return dir_ / "server.key"; }

 private:
  TestPki() : dir_("doravik-pki-") {
    const fs::path d = dir_.path();
    write_file(d / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    tool_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-subj", "/CN=Doravik update test CA", "-days", "2"},
            d);
    tool_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
            d);
    tool_ok({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
            d);
  }
  TempDir dir_;
};

// Serves the files of a directory over HTTPS on 127.0.0.1 (openssl s_server -WWW: one
// connection at a time, every answer "200 ok"; a missing file answers with an error text).
class HttpsFileServer {
 public:
  HttpsFileServer() {
    const TestPki& pki = TestPki::get();
    fs::path log = root_.path().parent_path() / (root_.path().filename().string() + ".log");
    log_ = log;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, root_.path().c_str());
    std::vector<std::string> argv = {"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0",
                                     "-cert", pki.cert().string(), "-key", pki.key().string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string text = read_file(log);
      size_t at = text.find("ACCEPT 127.0.0.1:");
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 17, end - at - 17)));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) ADD_FAILURE() << "the HTTPS test server did not start: " << read_file(log);
  }
  ~HttpsFileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(log_, ignored);
  }
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const { write_file(root_ / name, bytes); }
  fs::path file(const std::string& name) const { return root_ / name; }

 private:
  TempDir root_{"doravik-feed-"};
  fs::path log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A minisign key pair made by the minisign tool (no password).
class SigningKey {
 public:
  SigningKey() { tool_ok({"minisign", "-G", "-f", "-W", "-p", "key.pub", "-s", "key.sec"}, dir_.path()); }
  // The .pub file text: an untrusted comment line and the key line.
  std::string public_file() const { return read_file(dir_ / "key.pub"); }
  std::string public_line() const {
    std::string text = public_file();
    size_t nl = text.find('\n');
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // The .minisig text for a file: prehashed ("ED") by default, the legacy form ("Ed") on request.
  std::string sign(const fs::path& file, bool legacy = false) const {
    fs::path sig = dir_ / "out.minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", "key.sec", "-m", file.string(), "-x", sig.string(),
                                     "-t", "release under test"};
    if (legacy) argv.push_back("-l");
    tool_ok(argv, dir_.path());
    return read_file(sig);
  }

 private:
  TempDir dir_{"doravik-key-"};
};

// The key that signs the test releases, made once per process.
inline const SigningKey& release_key() {
  static SigningKey key;
  return key;
}

// The manifest's platform key of this machine, as the updater chooses it.
inline std::string platform() { return fw::UpdaterSettings::from_json(fw::Json::object()).value().target; }

// One entry of a test archive.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string path;
  std::string data;  // file contents, or the link target
  mode_t mode = 0644;
};

inline void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
      case Entry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A release of the application as the archive holds it: bin/ and share/ under one top directory.
inline std::vector<Entry> release_entries(const std::string& version, const std::string& top = "doravik-desktop") {
  std::string p = top.empty() ? "" : top + "/";
  return {
      {Entry::Dir, p.empty() ? "./" : p, "", 0755},
      {Entry::Dir, p + "bin", "", 0755},
      {Entry::File, p + "bin/doravik-desktop", "#!/bin/sh\necho " + version + "\n", 0755},
      {Entry::File, p + "VERSION", version + "\n", 0644},
      {Entry::Dir, p + "share/doravik-desktop", "", 0755},
      {Entry::File, p + "share/doravik-desktop/VERSION", version + "\n", 0644},
      {Entry::Symlink, p + "share/doravik-desktop/current", "VERSION", 0777},
  };
}

// Every path below root with what it is: file contents, "dir", or "-> target".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = read_file(it->path());
  }
  return out;
}

// The installed application: <parent>/doravik/{bin/doravik-desktop, share/doravik-desktop/VERSION}.
class FakeInstallation {
 public:
  FakeInstallation() {
    write_file(dir() / "bin/doravik-desktop", "#!/bin/sh\necho 1.2.2\n", 0755);
    write_file(dir() / "share/doravik-desktop/VERSION", "1.2.2\n");
  }
  fs::path parent() const { return parent_.path(); }
  fs::path dir() const { return parent_ / "doravik"; }
  std::map<std::string, std::string> tree() const { return tree_of(dir()); }
  // Names beside the installation other than the installation itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent()))
      if (e.path().filename() != "doravik") out.push_back(e.path().filename().string());
    return out;
  }

 private:
  TempDir parent_{"doravik-install-"};
};

}  // namespace update_fixture
