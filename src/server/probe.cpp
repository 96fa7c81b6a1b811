#include "server/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "server/state.hpp"

namespace doravik_desktop_lib::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(750);
constexpr int kIoTimeoutMs = 750;
constexpr size_t kReadChunk = 1024;
constexpr size_t kReadCap = 16384;
constexpr int kMaxJsonDepth = 128;

// Owns one socket descriptor; closing is never retried (the descriptor is gone either way).
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The one address of an IPv4 or IPv6 literal.
std::optional<Address> literal_address(std::string_view host, uint16_t port) {
  Address a;
  if (auto v4 = parse_ipv4_strict(host)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  if (auto v6 = parse_ipv6(host)) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, v6->data(), 16);
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// "localhost" and the names under it are the loopback host by definition (RFC 6761), and the web
// view resolves them so whatever the system says; many resolvers ("files dns") know only
// "localhost" itself.
bool is_localhost_name(std::string_view host) {
  std::string name = ascii_lower(host);
  constexpr std::string_view kSuffix = ".localhost";
  return name == "localhost" ||
         (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

std::vector<Address> resolve(const std::string& host, uint16_t port) {
  std::vector<Address> out;
  if (auto literal = literal_address(host, port)) {
    out.push_back(*literal);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0 && list != nullptr) {
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      Address a;
      std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
      a.length = ai->ai_addrlen;
      a.family = ai->ai_family;
      out.push_back(a);
    }
    ::freeaddrinfo(list);
  }
  // A name the resolver knows keeps its answer (a hosts file may point it elsewhere on the
  // loopback); only a localhost name it does not know falls back to the loopback addresses, in
  // the order the web view tries them.
  if (out.empty() && is_localhost_name(host)) {
    for (const char* loopback : {"::1", "127.0.0.1"}) out.push_back(*literal_address(loopback, port));
  }
  return out;
}

// Waits for a non-blocking connection to finish within the deadline. Interrupted waits resume
// with the time left; each wait lasts at least 1 ms so a nearly spent deadline still gets a look.
bool wait_connected(int fd, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // the deadline check above ends the wait
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

std::optional<int> connect_any(const std::vector<Address>& addresses) {
  for (const Address& a : addresses) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) continue;
    auto deadline = Clock::now() + kConnectTimeout;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      // An interrupted non-blocking connect goes on in the background, like one in progress.
      connected = wait_connected(fd, deadline);
    }
    if (connected) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    }
    ::close(fd);
  }
  return std::nullopt;
}

void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutMs / 1000;
  tv.tv_usec = (kIoTimeoutMs % 1000) * 1000;
  // Without the time-outs the probe could block longer; it still works, so failures are ignored.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string receive_bounded(int fd) {
  std::string received;
  char buffer[kReadChunk];
  while (received.size() < kReadCap) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // End of stream, a time-out or any other failure: what arrived so far is the answer.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// Decodes one code point of valid UTF-8 (the answer text went through utf8_lossy first).
char32_t decode_at(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > text.size()) len = text.size() - i;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The pieces of a line between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < line.size()) {
    size_t at = i;
    bool ws = is_white_space(decode_at(line, i));
    if (ws && in_piece) {
      pieces.push_back(line.substr(start, at - start));
      in_piece = false;
    } else if (!ws && !in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(line.substr(start));
  return pieces;
}

bool is_char_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

// Reads a health answer as exactly one JSON document (RFC 8259) and keeps what the verdict needs:
// the members "ok", "service" and "activeSessions" of the top-level object (a later duplicate
// wins). Written by hand rather than with a general JSON library, whose rules differ from the
// document rule in both directions: a library skips a byte-order mark and stops at a NUL byte
// (taking "{...}\0junk" as "{...}"), and refuses a number that no double holds (1E400), which
// is still a JSON number, only not a count. Nesting is bounded before it recurses.
class HealthDocument {
 public:
  enum class Kind { Other, True, Doravik, Count };
  struct Member {
    Kind kind = Kind::Other;
    uint64_t count = 0;
  };

  explicit HealthDocument(std::string_view text) : text_(text) {}

  // True when the text is one JSON document within the nesting bound, all of it UTF-8 (the answer
  // went through utf8_lossy; other callers' text may not have).
  bool read() {
    if (!is_valid_utf8(text_)) return false;
    skip_white_space();
    if (!value(0)) return false;
    skip_white_space();
    return pos_ == text_.size();
  }

  bool top_is_object = false;
  std::optional<Member> ok, service, active_sessions;

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void skip_white_space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++pos_;
  }

  // `depth` counts the arrays and objects around this value; `member` is where a direct member
  // of the top-level object is recorded.
  bool value(int depth, std::optional<Member>* member = nullptr) {
    if (pos_ >= text_.size()) return false;
    Member m;
    switch (text_[pos_]) {
      case '{':
        if (depth == 0) top_is_object = true;
        if (!object(depth + 1)) return false;
        break;
      case '[':
        if (!array(depth + 1)) return false;
        break;
      case '"': {
        auto s = string();
        if (!s) return false;
        if (*s == "doravik") m.kind = Kind::Doravik;
        break;
      }
      case 't':
        if (!take_word("true")) return false;
        m.kind = Kind::True;
        break;
      case 'f':
        if (!take_word("false")) return false;
        break;
      case 'n':
        if (!take_word("null")) return false;
        break;
      default:
        if (!number(m)) return false;
    }
    if (member) *member = m;
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;  // '{'
    skip_white_space();
    if (take('}')) return true;
    for (;;) {
      skip_white_space();
      if (!at('"')) return false;
      auto key = string();
      if (!key) return false;
      skip_white_space();
      if (!take(':')) return false;
      skip_white_space();
      std::optional<Member>* slot = nullptr;
      if (depth == 1) {
        if (*key == "ok") slot = &ok;
        else if (*key == "service") slot = &service;
        else if (*key == "activeSessions") slot = &active_sessions;
      }
      if (!value(depth, slot)) return false;
      skip_white_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;  // '['
    skip_white_space();
    if (take(']')) return true;
    for (;;) {
      skip_white_space();
      if (!value(depth)) return false;
      skip_white_space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // number = [ "-" ] int [ frac ] [ exp ]. Only digits alone, within 64 bits, make a count.
  bool number(Member& m) {
    bool negative = take('-');
    if (!(pos_ < text_.size() && digit(text_[pos_]))) return false;
    uint64_t value = 0;
    bool fits = true;
    // A leading zero stands alone: after "0" the integer part is over, so "01" fails below.
    if (!take('0')) {
      while (pos_ < text_.size() && digit(text_[pos_])) {
        unsigned d = static_cast<unsigned>(text_[pos_++] - '0');
        if (value > (UINT64_MAX - d) / 10) fits = false;
        else value = value * 10 + d;
      }
    }
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (!(pos_ < text_.size() && digit(text_[pos_]))) return false;
      while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      whole = false;
      ++pos_;
      if (!take('+')) take('-');
      if (!(pos_ < text_.size() && digit(text_[pos_]))) return false;
      while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
    }
    if (!negative && whole && fits) m = Member{Kind::Count, value};
    return true;
  }

  // A string with its escapes decoded, for comparing with member names and "doravik". A "\u"
  // escape of a surrogate is grammatical JSON but names no character; it decodes to U+FFFD,
  // which equals none of the names compared.
  std::optional<std::string> string() {
    ++pos_;  // '"'
    std::string out;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += text_[pos_++];
        continue;
      }
      if (++pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return std::nullopt;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit_value(text_[pos_++]);
            if (h < 0) return std::nullopt;
            cp = (cp << 4) | static_cast<unsigned>(h);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string result;
  std::string_view rest = body;
  for (;;) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_line = rest.substr(0, eol);
    if (size_t semi = size_line.find(';'); semi != std::string_view::npos) size_line = size_line.substr(0, semi);
    auto size = parse_hex_u64(trim_white_space(size_line));
    if (!size) return std::nullopt;
    if (*size == 0) return result;
    rest.remove_prefix(eol + 2);
    if (*size > rest.size() || !is_char_boundary(rest, static_cast<size_t>(*size))) return std::nullopt;
    size_t n = static_cast<size_t>(*size);
    result.append(rest.substr(0, n));
    rest.remove_prefix(n);
    // The two bytes after the data should be CR LF; they are skipped unread.
    if (rest.size() < 2 || !is_char_boundary(rest, 2)) return std::nullopt;
    rest.remove_prefix(2);
  }
}

std::string choose_response_body(std::optional<std::string> decoded, std::string_view raw) {
  if (decoded) return std::move(*decoded);
  return std::string(raw);
}

std::optional<HttpAnswer> parse_http_answer(std::string_view received) {
  std::string text = utf8_lossy(received);
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  std::string_view head(text.data(), blank);
  std::string_view body = std::string_view(text).substr(blank + 4);
  if (head.empty()) return std::nullopt;

  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  auto pieces = split_white_space(status_line);
  if (pieces.size() < 2) return std::nullopt;
  auto status = parse_u16_decimal(pieces[1]);
  if (!status) return std::nullopt;

  HttpAnswer answer;
  answer.status = *status;
  if (ascii_lower(head).find("transfer-encoding: chunked") != std::string::npos) {
    answer.body = choose_response_body(decode_chunked_body(body), body);
  } else {
    answer.body = std::string(body);
  }
  return answer;
}

std::optional<HttpAnswer> http_get_local(const std::string& host, uint16_t port, const std::string& path) {
  auto addresses = resolve(host, port);
  if (addresses.empty()) return std::nullopt;
  auto fd = connect_any(addresses);
  if (!fd) return std::nullopt;
  Socket socket(*fd);
  set_io_timeouts(socket.fd());

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + format_host_port(host, port) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (!send_all(socket.fd(), request)) return std::nullopt;
  return parse_http_answer(receive_bounded(socket.fd()));
}

ProbeOutcome read_health_body(std::string_view body) {
  HealthDocument doc(body);
  ProbeOutcome outcome;
  if (!doc.read() || !doc.top_is_object) return outcome;
  if (!doc.ok || doc.ok->kind != HealthDocument::Kind::True) return outcome;
  if (!doc.service || doc.service->kind != HealthDocument::Kind::Doravik) return outcome;
  outcome.healthy = true;
  if (doc.active_sessions && doc.active_sessions->kind == HealthDocument::Kind::Count) {
    outcome.active_sessions = static_cast<uint32_t>(doc.active_sessions->count & 0xFFFFFFFFu);
  }
  return outcome;
}

ProbeOutcome probe_server(const std::string& host, uint16_t port) {
  auto answer = http_get_local(host, port, "/api/health");
  if (!answer || answer->status != 200) return {};
  return read_health_body(answer->body);
}

}  // namespace doravik_desktop_lib::server
