// The health probe against real TCP servers on the loopback interface: which answers count as a
// healthy Doravik server, how the head is read, chunked bodies, the read cap and the time-outs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/probe.hpp"
#include "supervision_fixture.hpp"

namespace {

using doravik_desktop_lib::server::choose_response_body;
using doravik_desktop_lib::server::decode_chunked_body;
using doravik_desktop_lib::server::http_get_local;
using doravik_desktop_lib::server::probe_server;
using doravik_desktop_lib::server::read_health_body;
using supervision_fixture::AfterAnswer;
using supervision_fixture::free_port;
using supervision_fixture::health_body;
using supervision_fixture::http_answer;
using supervision_fixture::ScriptedServer;

// Expected by healthy rows whose count is missing or unusable, and by all unhealthy rows.
constexpr std::optional<uint32_t> kNoCount = std::nullopt;

// One row of the table: the exact bytes the server sends and the verdict the probe must reach. The
// count is compared for unhealthy rows too, so those also require that no count is reported.
struct ProbeCase {
  const char* name;
  std::string answer;
  bool healthy;
  std::optional<uint32_t> count;
  // Has a default so that rows leave it out. The one row with StaySilent shows that a complete
  // answer counts as healthy even when the server does not end the connection.
  AfterAnswer after = AfterAnswer::Close;
};

// Takes one header line without its line end and a body that is already framed. It adds no sizes
// itself, so rows can pass broken framing or no framing at all.
std::string chunked(const std::string& head_line, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head_line + "\r\n\r\n" + body;
}

// One chunk of data with its size line, in lower-case hex.
std::string chunk(const std::string& data) {
  // A 64-bit size needs at most 16 hex digits and the closing NUL.
  char size[32];
  // Writes no 0x prefix, which the decoder refuses: 26 bytes of data give the size line "1a".
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + std::string("\r\n") + data + "\r\n";
}

// Sends each answer over a real connection, so reading the head, undoing the chunks and judging
// the JSON are tested together. Most rows change one thing in an answer that would otherwise be
// healthy.
TEST(HealthProbe, JudgesEachAnswerOfARealServer) {
  const std::string ok = "HTTP/1.1 200 OK";
  // Longer than the 16384 bytes at which reading stops, so the JSON is cut off inside the pad
  // string and cannot be parsed.
  const std::string big_pad(20000, 'x');
  // The large counts sit on the edges of the number types. 4294967299 is 2^32 + 3, whose low 32
  // bits are 3; 18446744073709551615 is 2^64 - 1, whose low 32 bits are all ones; one more no
  // longer fits 64 bits and gives no count, though the server stays healthy. The row with text
  // after a NUL passes the length 8 because a string built from a plain literal would end at that
  // NUL.
  const ProbeCase cases[] = {
      {"count 3", http_answer(ok, health_body(R"(,"activeSessions":3)")), true, 3},
      {"count 0", http_answer(ok, health_body(R"(,"activeSessions":0)")), true, 0},
      {"no count", http_answer(ok, health_body()), true, kNoCount},
      {"count with a fraction", http_answer(ok, health_body(R"(,"activeSessions":3.0)")), true, kNoCount},
      {"count with an exponent", http_answer(ok, health_body(R"(,"activeSessions":1e2)")), true, kNoCount},
      {"negative count", http_answer(ok, health_body(R"(,"activeSessions":-1)")), true, kNoCount},
      {"count as a string", http_answer(ok, health_body(R"(,"activeSessions":"3")")), true, kNoCount},
      {"count null", http_answer(ok, health_body(R"(,"activeSessions":null)")), true, kNoCount},
      {"count beyond 64 bits", http_answer(ok, health_body(R"(,"activeSessions":18446744073709551616)")), true,
       kNoCount},
      {"count keeps its low 32 bits", http_answer(ok, health_body(R"(,"activeSessions":4294967299)")), true, 3},
      {"largest 64-bit count", http_answer(ok, health_body(R"(,"activeSessions":18446744073709551615)")), true,
       0xFFFFFFFFu},
      {"JSON white space around the body", http_answer(ok, " \r\n\t" + health_body() + "\n "), true, kNoCount},
      {"ok as the number 1", http_answer(ok, R"({"ok":1,"service":"doravik"})"), false, kNoCount},
      {"service in other letter case", http_answer(ok, R"({"ok":true,"service":"Doravik"})"), false, kNoCount},
      {"service missing", http_answer(ok, R"({"ok":true})"), false, kNoCount},
      {"body is an array", http_answer(ok, R"([{"ok":true,"service":"doravik"}])"), false, kNoCount},
      {"trailing text after the document", http_answer(ok, health_body() + "x"), false, kNoCount},
      // One document and nothing but the four JSON white-space characters around it.
      {"byte-order mark before the value", http_answer(ok, "\xEF\xBB\xBF" + health_body()), false, kNoCount},
      {"NUL byte after the value", http_answer(ok, health_body() + std::string(1, '\0')), false, kNoCount},
      {"NUL byte and more after the value", http_answer(ok, health_body() + std::string("\0{\"x\":1}", 8)), false,
       kNoCount},
      {"two documents", http_answer(ok, health_body() + health_body()), false, kNoCount},
      {"form feed before the value", http_answer(ok, "\f" + health_body()), false, kNoCount},
      {"no-break space after the value", http_answer(ok, health_body() + "\u00A0"), false, kNoCount},
      {"count with a leading zero", http_answer(ok, health_body(R"(,"activeSessions":03)")), false, kNoCount},
      {"control character in a string", http_answer(ok, health_body(",\"x\":\"a\tb\"")), false, kNoCount},
      // A number beyond every machine type is still a JSON number: healthy, without a count.
      {"count 1E400", http_answer(ok, health_body(R"(,"activeSessions":1E400)")), true, kNoCount},
      {"count -1e400", http_answer(ok, health_body(R"(,"activeSessions":-1e400)")), true, kNoCount},
      {"count of 400 digits", http_answer(ok, health_body(",\"activeSessions\":" + std::string(400, '9'))), true,
       kNoCount},
      {"count -0", http_answer(ok, health_body(R"(,"activeSessions":-0)")), true, kNoCount},
      {"names and values written with escapes", http_answer(ok, R"({"\u006fk":true,"service":"dor\u0061vik"})"), true,
       kNoCount},
      {"a lone surrogate escape elsewhere", http_answer(ok, health_body(R"(,"x":"\ud800")")), true, kNoCount},
      {"status 204", http_answer("HTTP/1.1 204 No Content", health_body()), false, kNoCount},
      {"status 500", http_answer("HTTP/1.1 500 Internal Server Error", health_body()), false, kNoCount},
      {"HTTP/1.0", http_answer("HTTP/1.0 200 OK", health_body()), true, kNoCount},
      {"status written +200", http_answer("HTTP/1.1 +200 OK", health_body()), true, kNoCount},
      {"status line of one piece", http_answer("HTTP/1.1", health_body()), false, kNoCount},
      {"status 200x", http_answer("HTTP/1.1 200x OK", health_body()), false, kNoCount},
      {"no blank line after the head", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", false, kNoCount},
      {"silent after the head and body", http_answer(ok, health_body()), true, kNoCount, AfterAnswer::StaySilent},
      {"body over the cap", http_answer(ok, health_body(R"(,"pad":")" + big_pad + "\"")), false, kNoCount},
      {"chunked", chunked("Transfer-Encoding: chunked", chunk(health_body()) + "0\r\n\r\n"), true,
       kNoCount},
      {"chunked in two pieces",
       chunked("Transfer-Encoding: chunked", chunk(R"({"ok":true)") + chunk(R"(,"service":"doravik"})") + "0\r\n\r\n"), true,
       kNoCount},
      {"Transfer-Encoding in other letter case",
       chunked("TRANSFER-ENCODING: Chunked", chunk(health_body()) + "0\r\n\r\n"), true, kNoCount},
      {"no space after the colon",
       chunked("Transfer-Encoding:chunked", chunk(health_body()) + "0\r\n\r\n"), false, kNoCount},
      {"gzip, chunked", chunked("Transfer-Encoding: gzip, chunked", chunk(health_body()) + "0\r\n\r\n"),
       false, kNoCount},
      {"ill-formed chunks fall back to the raw body",
       chunked("Transfer-Encoding: chunked", "0x" + chunk(health_body()) + "0\r\n\r\n"), false, kNoCount},
      {"ill-formed framing of a plain JSON body",
       chunked("Transfer-Encoding: chunked", health_body()), true, kNoCount},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a server of its own, which is gone before the next row starts.
    ScriptedServer server(c.answer, c.after);
    auto outcome = probe_server("127.0.0.1", server.port());
    // EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
    EXPECT_EQ(outcome.healthy, c.healthy);
    EXPECT_EQ(outcome.active_sessions, c.count);
  }
}

// Without brackets the colons of an IPv6 address would run into the one before the port. The
// caller passes the bare address; the brackets belong to the header alone.
TEST(HealthProbe, SendsOneGetWithTheHostHeaderBracketedForIpv6) {
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", health_body()), AfterAnswer::Close, /*ipv6=*/true);
  EXPECT_TRUE(probe_server("::1", server.port()).healthy);
  auto requests = server.requests();
  // Stops the test here if nothing arrived, since the next line reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  // Compares the whole request, so a change in the order or spelling of its headers fails here
  // too.
  EXPECT_EQ(requests[0], "GET /api/health HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) +
                             "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

// The Host header must carry the name as the caller gave it, not the address it was resolved to.
TEST(HealthProbe, ResolvesNamesThroughTheSystemResolver) {
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", health_body()));
  EXPECT_TRUE(probe_server("localhost", server.port()).healthy);
  auto requests = server.requests();
  // Calling back() on an empty vector is undefined, so the test must stop here when no request was
  // seen.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(HealthProbe, ARefusedPortGivesNoAnswerAtOnce) {
  uint16_t port = free_port();
  // Taken before both calls, so the limit below covers the two refusals together.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_get_local("127.0.0.1", port, "/api/health").has_value());
  EXPECT_FALSE(probe_server("127.0.0.1", port).healthy);
  // Far below the connection time-out: a refusal is not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST(HealthProbe, AConnectionThatNeverCompletesIsGivenUpAfterItsTimeOut) {
  // A listener whose accept queue is full drops further handshakes, so connecting stalls.
  uint16_t port = 0;
  int listener = supervision_fixture::bound_loopback_socket(false, &port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The listener never accepts. With a backlog of 0 Linux still queues one connection, so a few
  // fillers are enough to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Kept open until the end, because the probe must meet a queue that is still full.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that the fillers that find the queue full do not stall the test itself in
    // connect().
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers' handshakes time to settle before the probe connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_get_local("127.0.0.1", port, "/api/health").has_value());
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the attempt really stalled and was not refused; the upper one shows
  // that it was given up.
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  EXPECT_LT(waited, std::chrono::seconds(3));
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// Localhost names under a hosts file of the test's own (a mount namespace of a child), where the
// system resolver knows only known.localhost, on 127.0.0.2. Unknown names reach no other
// resolver: the tests run in a network namespace with only the loopback interface.
[[noreturn]] void probe_localhost_names_with_a_private_hosts_file() {
  // Runs in the child of a death test, where a failure is reported through this helper and success
  // by the exit code and the message at the end.
  auto fail = supervision_fixture::child_fails;
  supervision_fixture::ScratchDir dir;
  auto hosts = dir.write("hosts", "127.0.0.2 known.localhost\n");
  // The order matters: the bind mount is tried only once the namespace is private, otherwise it
  // would cover the hosts file of the whole system.
  if (!supervision_fixture::enter_private_mount_namespace() ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    fail("no private hosts file");
  }
  // Both answers carry the same body and differ in status, so the verdict tells which of two
  // servers was asked.
  const std::string healthy = http_answer("HTTP/1.1 200 OK", health_body());
  const std::string failing = http_answer("HTTP/1.1 500 Internal Server Error", health_body());
  // Wraps a text in a function that returns it; the text is captured by copy and so outlives the
  // call.
  auto answer = [](std::string text) { return [text] { return text; }; };

  // Names the resolver does not know: the loopback addresses, ::1 first.
  ScriptedServer v4(answer(healthy), AfterAnswer::Close, "127.0.0.1", 0);
  // Nothing of this test listens on ::1 yet, so these names must go on to 127.0.0.1. They cover
  // several labels, the bare name and mixed letter case.
  for (const char* name : {"doravik.localhost", "a.b.localhost", "localhost", "LocalHost"}) {
    if (!probe_server(name, v4.port()).healthy) fail(std::string("no answer for ") + name + " on 127.0.0.1");
  }
  ScriptedServer v6(answer(healthy), AfterAnswer::Close, "::1", 0);
  if (!probe_server("doravik.localhost", v6.port()).healthy) fail("no answer on ::1");
  ScriptedServer v4_beside(answer(failing), AfterAnswer::Close, "127.0.0.1", v6.port());
  if (v4_beside.ok() && !probe_server("doravik.localhost", v6.port()).healthy) fail("127.0.0.1 was tried before ::1");

  // Other unknown names do not fall back.
  for (const char* name : {"doravik.example", "localhost.example", "xlocalhost", ".localhost.x"}) {
    if (http_get_local(name, v4.port(), "/api/health")) fail(std::string("an answer for ") + name);
  }

  // A localhost name the resolver knows keeps its answer, though the loopback has a server too.
  ScriptedServer known(answer(healthy), AfterAnswer::Close, "127.0.0.2", 0);
  ScriptedServer known_beside(answer(failing), AfterAnswer::Close, "127.0.0.1", known.port());
  if (!probe_server("known.localhost", known.port()).healthy) fail("known.localhost was not asked at 127.0.0.2");
  if (known_beside.ok() && !known_beside.requests().empty()) fail("the loopback was asked for known.localhost");
  std::fprintf(stderr, "localhost names probed\n");
  // Ends the child at once, without running destructors or returning into the test framework.
  std::_Exit(0);
}

TEST(HealthProbe, LocalhostNamesTheResolverDoesNotKnowAreTheLoopbackAddresses) {
  if (!supervision_fixture::can_unshare_mounts()) GTEST_SKIP() << "mount namespaces are not available";
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which matters in a process that also runs server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(probe_localhost_names_with_a_private_hosts_file(), ::testing::ExitedWithCode(0),
              "localhost names probed");
}

TEST(HealthProbe, AnUnresolvableHostGivesNoAnswer) {
  // The top-level name "invalid" is reserved and never resolves, so the port plays no part.
  EXPECT_FALSE(http_get_local("no-such-host.invalid", 4141, "/api/health").has_value());
}

TEST(HealthProbe, ReadingStopsAtTheCap) {
  const std::string body(40000, 'y');
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", body, ""));
  auto answer = http_get_local("127.0.0.1", server.port(), "/x");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The cap covers head and body together. The head is 19 bytes here, so the body may hold 16365
  // to 17388 bytes; the margin of 1024 allows for the last read going past the cap.
  const size_t head = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
  EXPECT_GE(answer->body.size() + head, 16384u);
  EXPECT_LT(answer->body.size() + head, 16384u + 1024u);
}

TEST(HealthProbe, ASilentServerEndsTheReadAfterItsTimeOut) {
  // Only the head arrives; the server then keeps the connection open without a word.
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n{\"ok\":", AfterAnswer::StaySilent);
  auto started = std::chrono::steady_clock::now();
  auto answer = http_get_local("127.0.0.1", server.port(), "/api/health");
  // A time-out while reading is not a failure of the request: what arrived until then is returned,
  // even if the JSON is incomplete.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "{\"ok\":");
  // The server would hold on for five seconds; the read gave up long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(HealthProbe, InvalidUtf8InTheAnswerBecomesReplacementCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape.
  ScriptedServer server(http_answer("HTTP/1.1 200 OK", "a\xff" "b", ""));
  auto answer = http_get_local("127.0.0.1", server.port(), "/");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "a\uFFFD" "b");
}

TEST(HealthProbe, NestingIsLimitedTo128Levels) {
  // Closes all its arrays, so the text is valid JSON and only its depth can make it fail.
  auto nested = [](int arrays) {
    return R"({"ok":true,"service":"doravik","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The top-level object is the first level.
  EXPECT_TRUE(read_health_body(nested(127)).healthy);
  // 127 arrays inside the object make 128 levels and pass; 128 arrays make 129 and are refused.
  EXPECT_FALSE(read_health_body(nested(128)).healthy);
  // Must come back as unhealthy without using up the stack, however deep the input goes.
  EXPECT_FALSE(read_health_body(std::string(100000, '[')).healthy);
}

// Only members of the top-level object are read, both for the health verdict and for the count.
TEST(HealthProbe, MembersNestedDeeperDoNotCount) {
  EXPECT_FALSE(read_health_body(R"({"inner":{"ok":true,"service":"doravik"}})").healthy);
  auto outcome = read_health_body(R"({"ok":true,"service":"doravik","x":{"activeSessions":4}})");
  EXPECT_TRUE(outcome.healthy);
  EXPECT_EQ(outcome.active_sessions, kNoCount);
}

// An empty optional means that the framing is refused, which differs from a body that decodes to
// an empty string.
struct ChunkCase {
  const char* name;
  std::string body;
  std::optional<std::string> decoded;
};

TEST(ChunkedBody, DecodesWellFormedFramingAndRefusesTheRest) {
  const std::optional<std::string> none;
  // After the data two bytes are skipped unseen, so "helloXY0" still reaches the zero size, and
  // what follows that line is ignored. Sizes count bytes: \xc3\xa9 is one character of size 2, and
  // a size of 1 would cut it in half. In the last row the skip takes \r and \xc3, leaving a lone
  // \xa9. The size ffffffffffffffff fits 64 bits, so it has to be refused by comparing it with the
  // bytes left; adding it to a position would wrap around.
  const ChunkCase cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"any two bytes after the data", "5\r\nhelloXY0\r\n", "hello"},
      {"chunk extension", "5;name=value\r\nhello\r\n0\r\n", "hello"},
      {"white space around the size", " \t5 \r\nhello\r\n0\r\n", "hello"},
      {"size with a plus", "+5\r\nhello\r\n0\r\n", "hello"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"several chunks and a trailer", "3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\nmore", "abcde"},
      {"multi-byte characters counted in bytes", "2\r\n\xc3\xa9\r\n0\r\n", "\xc3\xa9"},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n", none},
      {"negative size", "-5\r\nhello\r\n0\r\n", none},
      {"lone plus", "+\r\nhello\r\n0\r\n", none},
      {"empty size", "\r\nhello\r\n0\r\n", none},
      {"chunk shorter than its size", "9\r\nhello\r\n", none},
      {"no zero-size line", "5\r\nhello\r\n", none},
      {"ends right after the data", "5\r\nhello", none},
      {"no line end at all", "5", none},
      {"size of 2^64", "10000000000000000\r\nx\r\n0\r\n", none},
      {"largest size, far too long", "ffffffffffffffff\r\nx\r\n0\r\n", none},
      {"data ending inside a character", "1\r\n\xc3\xa9\r\n0\r\n", none},
      {"skip ending inside a character", "1\r\na\r\xc3\xa9" "0\r\n", none},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_chunked_body(c.body), c.decoded);
  }
}

// This choice explains two rows of the probe table: plain JSON announced as chunked is healthy
// because the raw body parses, while a bad "0x" size line stays in the raw body and spoils the
// JSON.
TEST(ChunkedBody, TheRawBodyStandsInWhenDecodingFails) {
  EXPECT_EQ(choose_response_body(std::string("decoded"), "raw"), "decoded");
  EXPECT_EQ(choose_response_body(std::nullopt, "raw"), "raw");
  // An empty decoded body is a success and must not be replaced by the raw one.
  EXPECT_EQ(choose_response_body(std::string(), "raw"), "");
}

}  // namespace
