// Endpoint rules: which texts become an endpoint, which hosts are local enough, and the one
// message each refusal carries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/endpoint.hpp"

namespace {

using doravik_desktop_lib::server::check_port_value;
using doravik_desktop_lib::server::is_allowed_local_host;
using doravik_desktop_lib::server::parse_server_endpoint;

// Refused::message and the port rule test index this table by number, so moving or inserting a
// line silently changes what other rows expect. Slot 0 is a null placeholder, which makes the
// first message number 1. The last two literals join into one string, number 8.
const char* const kMessages[] = {
    nullptr,
    "Enter a local server address such as 127.0.0.1:4141.",
    "Server endpoint cannot contain spaces.",
    "Port must be a number between 1 and 65535.",
    "Only http:// local or private LAN endpoints are supported.",
    "Endpoint must be a host and port (for example 127.0.0.1:4141) without a path or credentials.",
    "Malformed IPv6 address; expected format like [::1]:4141.",
    "Malformed IPv6 endpoint; expected format like [::1]:4141.",
    "Only localhost, loopback, or private LAN hosts are allowed (for example 127.0.0.1:4141, localhost:4141, or "
    "192.168.x.x:4141).",
};

// No explicit port, which is different from an explicit 0: "localhost:4141" is accepted with kNone
// and refused with 0.
constexpr std::optional<uint16_t> kNone = std::nullopt;

// One text the parser must take, with the three fields it must produce from it.
struct Accepted {
  std::string text;
  // Passed as the explicit port, which counts only when the text has none: with 5000, "[::1]"
  // gives 5000 but "[::1]:4141" stays at 4141. With neither, the result is 4141.
  std::optional<uint16_t> port;
  // Lower case and without brackets, even where the text had them.
  const char* host;
  uint16_t expected_port;
  const char* url;
};

// A bare text with several colons can be an IPv6 address as a whole: "fd00::1:8080" keeps 8080 as
// its last group and gets port 4141. Port digits may carry a plus sign and leading zeros, so
// "+080" reads as 80.
TEST(EndpointParser, AcceptsLocalEndpointsAndNormalisesThem) {
  const Accepted cases[] = {
      {"  127.0.0.1:4141  ", kNone, "127.0.0.1", 4141, "http://127.0.0.1:4141"},
      {"\u3000\t127.0.0.1:4141\u00a0\n", kNone, "127.0.0.1", 4141, "http://127.0.0.1:4141"},
      {"HTTP://LocalHost:4242/", kNone, "localhost", 4242, "http://localhost:4242"},
      {"hTtP://localhost", kNone, "localhost", 4141, "http://localhost:4141"},
      {"localhost:4141/", kNone, "localhost", 4141, "http://localhost:4141"},
      {"[::1]:4141", kNone, "::1", 4141, "http://[::1]:4141"},
      {"[::1]", 5000, "::1", 5000, "http://[::1]:5000"},
      {"[::1]:4141", 5000, "::1", 4141, "http://[::1]:4141"},
      {"[127.0.0.1]:4141", kNone, "127.0.0.1", 4141, "http://127.0.0.1:4141"},
      {"[localhost]", kNone, "localhost", 4141, "http://localhost:4141"},
      {"::1", kNone, "::1", 4141, "http://[::1]:4141"},
      {"::1", 5000, "::1", 5000, "http://[::1]:5000"},
      {"fd00::1:8080", kNone, "fd00::1:8080", 4141, "http://[fd00::1:8080]:4141"},
      {"FD00::ABCD", kNone, "fd00::abcd", 4141, "http://[fd00::abcd]:4141"},
      {"localhost:+080", kNone, "localhost", 80, "http://localhost:80"},
      {"localhost:0080", kNone, "localhost", 80, "http://localhost:80"},
      {"localhost", 9000, "localhost", 9000, "http://localhost:9000"},
      {"localhost:7000", 9000, "localhost", 7000, "http://localhost:7000"},
      {"192.168.1.20:65535", kNone, "192.168.1.20", 65535, "http://192.168.1.20:65535"},
      {"My-Box.Local:8080", kNone, "my-box.local", 8080, "http://my-box.local:8080"},
      {"doravik.localhost", kNone, "doravik.localhost", 4141, "http://doravik.localhost:4141"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_endpoint(c.text, c.port);
    // Stops at the first refused row, because the checks below read through r and need a value
    // there.
    ASSERT_TRUE(r.ok()) << "'" << c.text << "': " << r.error();
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.expected_port) << c.text;
    EXPECT_EQ(r->url, c.url) << c.text;
  }
}

// One text the parser must refuse, with the number of the message it must give.
struct Refused {
  std::string text;
  std::optional<uint16_t> port;
  int message;
};

TEST(EndpointParser, RefusesWithTheMessageOfTheFirstFailingStep) {
  const Refused cases[] = {
      {"", kNone, 1},
      {" \t\u2003 ", kNone, 1},
      {"", 0, 1},
      {"http://", kNone, 1},
      {"/", kNone, 1},
      {"HTTP:///", kNone, 1},
      {"127.0.0.1 :4141", kNone, 2},
      {"local\u00a0host", kNone, 2},
      {"127.0.0.1:4141", 0, 3},
      {"https://127.0.0.1:4141", 0, 3},  // the explicit port is looked at before the scheme
      {"localhost/api", 0, 3},
      {"https://127.0.0.1:4141", kNone, 4},
      {"ftp:x", kNone, 4},
      {"FILE:x", kNone, 4},
      {"JavaScript:alert(1)", kNone, 4},
      {"localhost:4141://x", kNone, 4},
      {"ws://localhost:4141", kNone, 4},
      {"localhost:4141//", kNone, 5},
      {"localhost:4141/api", kNone, 5},
      {"localhost:4141?x", kNone, 5},
      {"localhost:4141#top", kNone, 5},
      {"user@localhost", kNone, 5},
      {"http://user:pw@localhost:4141", kNone, 5},
      {"[::1", kNone, 6},
      {"[::1]4141", kNone, 7},
      {"[::1]]:4141", kNone, 7},
      {"[::1]:", kNone, 3},
      {"[::1]:0", kNone, 3},
      {"[::1]:x", kNone, 3},
      {"localhost:", kNone, 3},
      {"localhost:0", kNone, 3},
      {"localhost:65536", kNone, 3},
      {"localhost:-1", kNone, 3},
      {"localhost:+", kNone, 3},
      {"localhost:80x", kNone, 3},
      {"[]:4141", kNone, 8},
      {"::1:4141", kNone, 8},
      {":4141", kNone, 8},
      {"http:localhost:4141", kNone, 8},  // "http:" alone is no scheme; the host is "http:localhost"
      {"example.com:4141", kNone, 8},
      {"8.8.8.8", kNone, 8},
      {"[fe80::1]:4141", kNone, 8},
  };
  for (const auto& c : cases) {
    auto r = parse_server_endpoint(c.text, c.port);
    // The streamed text is evaluated only when the assertion fails, which is when r does hold an
    // endpoint to print.
    ASSERT_FALSE(r.ok()) << "'" << c.text << "' accepted as " << r->host << " " << r->port;
    EXPECT_EQ(r.error(), kMessages[c.message]) << "'" << c.text << "'";
  }
}

// Every refusal is the caller's input being wrong, including the port step's, which reaches the
// parser's caller through the parser.
TEST(EndpointParser, RefusesAsAnInvalidArgumentWhicheverStepRefused) {
  // These texts fail at different steps: empty input, scheme, port after a name, port after
  // brackets, missing bracket and host rule.
  for (const char* text : {"", "https://127.0.0.1:4141", "localhost:0", "[::1]:99999", "[::1", "example.com:4141"}) {
    auto parsed = parse_server_endpoint(text, kNone);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error_info().kind, fw::ErrorKind::InvalidArgument) << text << ": " << parsed.error();
  }
}

TEST(EndpointParser, WritesTheEndpointAsCompactJsonInDeclaredOrder) {
  auto r = parse_server_endpoint("[::1]:4141", kNone);
  ASSERT_TRUE(r.ok());
  // Compared as one string, so a changed key order, an added space or a quoted port fails. The
  // host is bare while the url has brackets.
  EXPECT_EQ(r->to_command_json(), R"({"host":"::1","port":4141,"url":"http://[::1]:4141"})");
}

TEST(LocalHostAllowList, AcceptsLoopbackPrivateAndLocalNames) {
  for (const char* host : {"10.1.2.3", "127.8.9.10", "172.16.0.1", "172.31.255.255", "192.168.1.20", "169.254.1.1",
                           "fc00::1", "fdab::2", "0:0:0:0:0:0:0:1", "::1", "my-box.local", "a.b.localhost",
                           "A.LOCAL", "localhost", " LocalHost\t", "doravik.localhost", "x.localhost",
                           "fd12:3456::10.0.0.1"}) {
    EXPECT_TRUE(is_allowed_local_host(host)) << host;
  }
  // 63 characters is the longest label DNS permits; the refusing test uses 64.
  const std::string longest_label(63, 'a');
  EXPECT_TRUE(is_allowed_local_host(longest_label + ".local"));
}

TEST(LocalHostAllowList, RefusesPublicAndMalformedHosts) {
  const std::string label64(64, 'a');
  // Three labels of 63 with their dots make 192 bytes. Adding 56 and the 6 of ".local" gives 254,
  // and adding 55 gives 253, with every label still within 63.
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  const std::string host254 = labels + std::string(56, 'd') + ".local";
  const std::string host253 = labels + std::string(55, 'd') + ".local";
  // Guards the sum above: with another length the refusal below would no longer show the limit on
  // the whole name.
  ASSERT_EQ(host254.size(), 254u);
  // Shortened or zero-padded IPv4 forms, such as 127.1, are refused although they look like
  // loopback, and so is an IPv4 loopback address mapped into IPv6. "[::1]" fails because this
  // check takes a bare host; removing brackets is the parser's work.
  for (const std::string& host :
       {std::string("172.32.0.1"), std::string("172.15.0.1"), std::string("100.64.0.1"), std::string("8.8.8.8"),
        std::string("0.0.0.0"), std::string("127.000.000.001"), std::string("127.1"), std::string("fe80::1"),
        std::string("::ffff:127.0.0.1"), std::string("::"), std::string("fe00::1"), std::string("printer.lan"),
        std::string(".local"), std::string("x..local"), std::string("-x.local"), std::string("x-.local"),
        std::string("x_y.local"), std::string("localhost."), std::string("local"), std::string(""),
        std::string("  "), label64 + ".local", host254, std::string("192.168.1.256"), std::string("[::1]")}) {
    EXPECT_FALSE(is_allowed_local_host(host)) << "'" << host << "'";
  }
  // One byte shorter is a well-formed local name again, so only the length refused the longer one.
  EXPECT_TRUE(is_allowed_local_host(host253));
}

TEST(PortRule, RefusesAFailedReadingAndZero) {
  EXPECT_EQ(check_port_value(80).value(), 80);
  EXPECT_EQ(check_port_value(65535).value(), 65535);
  EXPECT_EQ(check_port_value(0).error(), kMessages[3]);
  // An empty optional stands for a port text that could not be read, and it gets the same message
  // as 0.
  EXPECT_EQ(check_port_value(std::nullopt).error(), kMessages[3]);
}

}  // namespace
