// The settings file. The reader is a small JSON scanner of its own rather than a general parser,
// because the file's rules need what general parsers hide: a repeated key must be seen, 4141.0 must
// differ from 4141, and members we skip must still be well-formed however deeply they nest.
#include "base/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "framework/environment.hpp"

namespace doravik_desktop_lib {

namespace {

// Far above any settings file a person writes; a larger one is no settings file.
constexpr size_t kMaxSettingsBytes = 4u << 20;

// One pass over the text. Every method returns false at the first thing that is not JSON (or not
// what the file allows); the caller then gives up on the whole file.
class ConfigScanner {
 public:
  explicit ConfigScanner(std::string_view text) : s_(text) {}

  std::optional<PersistedDesktopConfig> read() {
    PersistedDesktopConfig config = default_desktop_config();
    skip_ws();
    if (peek('{')) {
      if (!read_object(config)) return std::nullopt;
    } else if (peek('[')) {
      if (!read_array(config)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return config;
  }

 private:
  enum class Field { GlobalShortcut, ServerHost, ServerPort };

  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool read_object(PersistedDesktopConfig& config) {
    bool seen[3] = {false, false, false};
    ++i_;  // '{'
    skip_ws();
    if (eat('}')) return true;
    while (true) {
      skip_ws();
      std::string key;
      if (!read_string(&key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      std::optional<Field> field;
      if (key == "globalShortcut") field = Field::GlobalShortcut;
      else if (key == "serverHost") field = Field::ServerHost;
      else if (key == "serverPort") field = Field::ServerPort;
      if (field) {
        auto index = static_cast<size_t>(*field);
        if (seen[index]) return false;
        seen[index] = true;
        if (!read_field(*field, config)) return false;
      } else if (!skip_value()) {
        return false;
      }
      skip_ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool read_array(PersistedDesktopConfig& config) {
    static constexpr Field kOrder[] = {Field::GlobalShortcut, Field::ServerHost, Field::ServerPort};
    ++i_;  // '['
    skip_ws();
    if (eat(']')) return true;
    for (size_t n = 0;; ++n) {
      if (n == 3) return false;  // a fourth element
      skip_ws();
      if (!read_field(kOrder[n], config)) return false;
      skip_ws();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool read_field(Field field, PersistedDesktopConfig& config) {
    switch (field) {
      case Field::GlobalShortcut: {
        std::string value;
        if (!peek('"') || !read_string(&value)) return false;
        config.global_shortcut = std::move(value);
        return true;
      }
      case Field::ServerHost: {
        if (read_literal("null")) {
          config.server_host.reset();
          return true;
        }
        std::string value;
        if (!peek('"') || !read_string(&value)) return false;
        config.server_host = std::move(value);
        return true;
      }
      case Field::ServerPort: {
        if (read_literal("null")) {
          config.server_port.reset();
          return true;
        }
        Number number;
        if (!read_number(&number)) return false;
        if (number.negative || number.fraction || number.exponent || number.digits.size() > 5) return false;
        unsigned long value = std::stoul(std::string(number.digits));
        if (value > 65535) return false;
        config.server_port = static_cast<uint16_t>(value);
        return true;
      }
    }
    return false;
  }

  bool read_literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool read_hex4(uint32_t* out) {
    if (s_.size() - i_ < 4) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    *out = v;
    return true;
  }


  // A string token. With `out`, its escapes are resolved into text; a lone surrogate then makes
  // the text unrepresentable. Without, only its form is checked.
  bool read_string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            size_t back = i_;
            i_ += 2;
            uint32_t low = 0;
            if (!read_hex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;  // not a pair: the high half stands alone
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (out) return false;
            continue;
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  struct Number {
    bool negative = false, fraction = false, exponent = false;
    std::string_view digits;  // the integer part
  };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(Number* n) {
    if (eat('-')) n->negative = true;
    size_t start = i_;
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    n->digits = s_.substr(start, i_ - start);
    if (eat('.')) {
      n->fraction = true;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      n->exponent = true;
      if (peek('+') || peek('-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    return true;
  }

  bool skip_scalar() {
    if (peek('"')) return read_string(nullptr);
    if (read_literal("true") || read_literal("false") || read_literal("null")) return true;
    Number ignored;
    return read_number(&ignored);
  }

  // Any well-formed value, without recursion, so nesting depth cannot exhaust the stack.
  bool skip_value() {
    std::vector<char> open;
    while (true) {
      skip_ws();
      bool value_done = false;
      if (eat('{')) {
        skip_ws();
        if (eat('}')) {
          value_done = true;
        } else {
          open.push_back('{');
          if (!read_member_name()) return false;
        }
      } else if (eat('[')) {
        skip_ws();
        if (eat(']')) {
          value_done = true;
        } else {
          open.push_back('[');
        }
      } else {
        if (!skip_scalar()) return false;
        value_done = true;
      }
      if (!value_done) continue;
      // A value ended: close containers until one expects another element.
      while (true) {
        if (open.empty()) return true;
        skip_ws();
        if (eat(',')) {
          if (open.back() == '{' && !read_member_name()) return false;
          break;
        }
        if (!eat(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool read_member_name() {
    skip_ws();
    if (!read_string(nullptr)) return false;
    skip_ws();
    return eat(':');
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

fw::Error os_error(const std::string& path, int error) {
  return fw::os_error_of("Could not save settings to " + path, error);
}

constexpr const char* kTempInfix = ".tmp-";

// Creates a fresh file beside `target` with 0666 less the umask; -1 (errno set) when none could be made.
int create_temp_beside(const std::string& target, std::string* temp_path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp_path = target + kTempInfix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Follows a chain of symbolic links to the path that finally names the file (which need not exist
// yet), so a linked desktop.json of a dotfile setup keeps its link and the write lands in the file
// it points to. Relative link texts are taken from the link's own directory.
std::optional<std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return std::nullopt;
    if (target.front() != '/') {
      auto slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  errno = ELOOP;
  return std::nullopt;
}

// Temporary files that a write killed half way left beside `target`: ours are named
// "<target>.tmp-<pid>-<n>", and one whose process is gone is removed.
void remove_stale_temps(const std::string& target) {
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kTempInfix;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    std::string_view pid_text = rest.substr(0, dash);
    if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// The reader's view of the file at `path`: nothing when it cannot be opened, else its bytes, or
// `too_big`/`irregular` set when it is no file we read. Never blocks: a FIFO or a device at the
// path is refused before any read, and no more than the limit is ever read.
struct FileBytes {
  bool opened = false;
  bool irregular = false;
  bool too_big = false;
  bool read_error = false;
  std::string bytes;
  bool readable() const { return opened && !irregular && !too_big && !read_error; }
};

FileBytes read_bounded(const char* path) {
  FileBytes file;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return file;
  file.opened = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.irregular = true;
    ::close(fd);
    return file;
  }
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      file.read_error = true;
      break;
    }
    if (n == 0) break;
    if (file.bytes.size() + static_cast<size_t>(n) > kMaxSettingsBytes) {
      file.too_big = true;
      break;
    }
    file.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace

PersistedDesktopConfig default_desktop_config() { return PersistedDesktopConfig{}; }

std::optional<std::filesystem::path> desktop_config_path() {
  std::optional<std::string> home = fw::home_from_environment();
  if (!home) return std::nullopt;
  // Built as bytes: HOME need not be UTF-8, and exactly one separator goes before ".vandu".
  std::string path = std::move(*home);
  if (!path.empty() && path.back() != '/') path += '/';
  path += ".vandu/desktop.json";
  return std::filesystem::path(path);
}

std::optional<PersistedDesktopConfig> parse_desktop_config(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return ConfigScanner(bytes).read();
}

std::string serialize_desktop_config(const PersistedDesktopConfig& config) {
  JsonWriter out(JsonLayout::Indented);
  out.begin_object().field("globalShortcut", config.global_shortcut);
  // An absent host or port leaves its key out.
  if (config.server_host) out.field("serverHost", *config.server_host);
  if (config.server_port) out.field("serverPort", *config.server_port);
  return out.end_object().take() + "\n";
}

PersistedDesktopConfig load_desktop_config() {
  auto path = desktop_config_path();
  if (!path) return default_desktop_config();
  FileBytes file = read_bounded(path->c_str());
  if (!file.readable()) return default_desktop_config();
  return parse_desktop_config(file.bytes).value_or(default_desktop_config());
}

fw::Status save_desktop_config(const PersistedDesktopConfig& config) {
  auto path = desktop_config_path();
  if (!path) return fw::Status::success();
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path().empty() ? "." : path->parent_path(), ignored);

  auto resolved = resolve_links(path->string());
  if (!resolved) return os_error(path->string(), errno);
  const std::string& target = *resolved;

  // What stands at the target now decides the new file's mode, and whether its bytes must be kept:
  // a file that does not read as settings may be a hand edit with one typo, and is set aside as
  // "<name>.unreadable" rather than lost.
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return os_error(target, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
  bool keep_old = false;
  if (exists) {
    FileBytes current = read_bounded(target.c_str());
    keep_old = current.opened && (!current.readable() || !parse_desktop_config(current.bytes));
  }

  remove_stale_temps(target);

  // The old file stays in place until the new one is complete on disk, so a write that stops
  // part way (a full disk) cannot cost the user the saved shortcut and endpoint.
  std::string temp;
  int fd = create_temp_beside(target, &temp);
  if (fd < 0) return os_error(target, errno);
  int error = 0;
  if (exists && ::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  if (!error && !write_all(fd, serialize_desktop_config(config))) error = errno;
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && keep_old) {
    std::string kept = target + ".unreadable";
    ::unlink(kept.c_str());
    // A hard link keeps the old bytes without a moment in which no file stands at the target; a
    // file system without hard links gets the old file moved aside instead.
    if (::link(target.c_str(), kept.c_str()) != 0 && ::rename(target.c_str(), kept.c_str()) != 0) error = errno;
  }
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return os_error(target, error);
  }
  return fw::Status::success();
}

}  // namespace doravik_desktop_lib
