// The command bridge's request path as the transports run it: hostile bodies and messages from a
// page, decoded and handed to the whole shell, and the image commands' bound and raw answers.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/bridge.hpp"
#include "framework/tray.hpp"
#include "shell_fixture.hpp"

namespace {

using fw::detail::decode_scheme_call;
using fw::detail::decode_script_message;

// Wraps inner in the given number of array brackets, so nested(2, "1") gives [[1]]. With no inner
// text the innermost pair is an empty array, so the result stays valid JSON at any depth and only
// the depth can be the reason for a rejection.
std::string nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// True when the text can be written out as JSON: well-formed UTF-8, no raw bytes echoed.
bool clean_text(const std::string& text) {
  // dump() does the check: it throws on a string that is not well-formed UTF-8. The written text
  // itself is of no interest, hence the cast to void.
  try {
    (void)fw::Json(text).dump();
  } catch (const fw::Json::exception&) {
    return false;
  }
  return true;
}

// One row of the table that both the decoder test and the whole-shell test walk. A new row
// therefore runs through both transports and also, if it decodes, through the four commands of the
// shell test.
struct BodyCase {
  const char* what;
  std::string body;
  const char* rejection;  // a part of the rejection text; nullptr: the body is accepted
};

std::vector<BodyCase> body_cases() {
  using namespace std::string_literals;
  // The s suffix on the NUL rows matters: it keeps the literal's full length, while a plain
  // literal would end at the first NUL and leave just "{}", an accepted body. The two 500-bracket
  // rows go far past 128 on purpose, so they pass only if brackets inside a string are not
  // counted, even after an escaped quote.
  return {
      {"empty body", "", nullptr},
      {"object", R"({"endpoint":"127.0.0.1"})", nullptr},
      {"trailing white space", "{} \n\t", nullptr},
      {"number beyond double", R"({"endpoint":1e999999})", "a number is out of range"},
      {"negative number beyond double", "[-1e400]", "a number is out of range"},
      {"raw invalid UTF-8", "\xff\xfe{\"a\":1}", "not valid JSON (at byte 1)"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xc3\x28\"}", "not valid JSON"},
      {"surrogate in UTF-8", "{\"a\":\"\xed\xa0\x80\"}", "not valid JSON"},
      {"lone surrogate escape", R"({"a":"\ud800"})", "not valid JSON"},
      {"NUL after the document", "{}\0garbage"s, "NUL byte"},
      {"NUL alone after the document", "{}\0"s, "NUL byte"},
      {"two documents", "{} {}", "not valid JSON"},
      {"garbage after the document", "{}x", "not valid JSON"},
      {"128 levels", nested(128), nullptr},
      {"129 levels", nested(129), "nested more than 128 levels deep"},
      {"100,000 levels", R"({"payload":)" + nested(100000) + "}", "nested more than 128 levels deep"},
      {"100,000 open brackets only", std::string(100000, '{'), "nested more than 128 levels deep"},
      {"brackets inside a string do not nest", R"({"a":")" + std::string(500, '[') + R"("})", nullptr},
      {"escaped quote keeps the string open", R"({"a":"\")" + std::string(500, '{') + R"("})", nullptr},
  };
}

TEST(BridgeBody, EveryHostileBodyGetsAClearRejectionWithoutItsBytes) {
  for (const BodyCase& c : body_cases()) {
    // The second argument says whether the body is raw bytes; false has it read as JSON text.
    auto call = decode_scheme_call("/get_server_status", false, c.body);
    if (!c.rejection) {
      // error() is read only when the call failed, because the message is built from a result that
      // may hold a value instead.
      EXPECT_TRUE(call.ok()) << c.what << ": " << (call.ok() ? "" : call.error());
      continue;
    }
    // This has to stop the test, not just record a failure: the lines below read error(), which
    // only a failed result has.
    ASSERT_FALSE(call.ok()) << c.what;
    EXPECT_NE(call.error().find(c.rejection), std::string::npos) << c.what << ": " << call.error();
    EXPECT_TRUE(clean_text(call.error())) << c.what;
    // The same body through the other transport, as the trusted script world wraps it.
    fw::Json msg{{"kind", "invoke"}, {"cmd", "get_server_status"}, {"bytes", false}, {"href", "fw://localhost/"}};
    msg["body"] = c.body;
    std::string text;
    try {
      // Throws for the three rows with raw malformed UTF-8. The lone surrogate row does go
      // through, since its body is the plain ASCII text of an escape.
      text = msg.dump();
    } catch (const fw::Json::exception&) {
      continue;  // not UTF-8: a script message can never carry it
    }
    auto message = decode_script_message(text);
    ASSERT_FALSE(message.ok()) << c.what;
    // The same part of the text is expected as from the scheme call, so both transports have to
    // reject a body for the same stated reason.
    EXPECT_NE(message.error().find(c.rejection), std::string::npos) << c.what << ": " << message.error();
  }
}

TEST(BridgeBody, ABytesBodyIsTakenAsItIs) {
  // The explicit length of 4 keeps the NUL and the two braces after it. Read as JSON these bytes
  // would be refused; with the bytes flag set they have to arrive unchanged.
  const std::string raw("\xff\0{}", 4);
  auto call = decode_scheme_call("/plugin%3Aimage%7Cfrom_bytes", true, raw);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->command, "plugin:image|from_bytes");
  // Index 1 of the body variant is the byte vector; the std::get<1> below throws if another
  // alternative is held.
  ASSERT_EQ(call->body.index(), 1u);
  EXPECT_EQ(std::get<1>(call->body), std::vector<uint8_t>(raw.begin(), raw.end()));
}

TEST(BridgeCommandName, IsPercentDecodedTextOrRefused) {
  // Each row sets exactly one of name and rejection, and the loop picks its branch by whether name
  // is null.
  struct Case {
    const char* path;
    const char* name;       // decoded name, or nullptr
    const char* rejection;  // part of the rejection
  };
  // The checks apply to the decoded name, not to the path as sent: "/a%00b" is plain ASCII in the
  // path and is refused for the NUL it decodes to. The last three rows cover a non-hex pair, a
  // single digit and a bare percent sign at the end.
  const Case cases[] = {
      {"/get_server_status", "get_server_status", nullptr},
      {"/plugin%3Aevent%7Cemit", "plugin:event|emit", nullptr},
      {"/caf%C3%A9", "caf\xc3\xa9", nullptr},
      {"/", nullptr, "missing"},
      {"", nullptr, "missing"},
      {"/%FF%FE", nullptr, "not valid UTF-8"},
      {"/%C0%AF", nullptr, "not valid UTF-8"},  // overlong "/"
      {"/a%00b", nullptr, "control character"},
      {"/a%0Ab", nullptr, "control character"},
      {"/a%zz", nullptr, "percent-encoded"},
      {"/a%4", nullptr, "percent-encoded"},
      {"/a%", nullptr, "percent-encoded"},
  };
  for (const Case& c : cases) {
    auto call = decode_scheme_call(c.path, false, "{}");
    if (c.name) {
      ASSERT_TRUE(call.ok()) << c.path << ": " << call.error();
      EXPECT_EQ(call->command, c.name);
    } else {
      ASSERT_FALSE(call.ok()) << c.path;
      EXPECT_NE(call.error().find(c.rejection), std::string::npos) << c.path << ": " << call.error();
      EXPECT_TRUE(clean_text(call.error())) << c.path;
    }
  }
}

// Besides the outer shape, the table checks that command name and body inside a message meet the
// same limits as in a scheme call: no empty name, no control character, no NUL after the document.
TEST(BridgeScriptMessage, OnlyTheTrustedScriptsShapeIsAccepted) {
  struct Case {
    std::string text;
    const char* rejection;  // nullptr: accepted
  };
  // A complete, accepted message. It is used again below with a NUL and junk appended, so that the
  // tail is the only thing wrong there.
  const std::string ok_invoke = R"({"kind":"invoke","cmd":"x","bytes":false,"body":"{}","href":"fw://localhost/"})";
  const Case cases[] = {
      {ok_invoke, nullptr},
      {R"({"kind":"drag"})", nullptr},
      {R"({"kind":"invoke","cmd":"x","bytes":true,"body":"AAEC/w==","href":"h"})", nullptr},
      {"", "malformed bridge message"},
      {"[]", "malformed bridge message"},
      {R"({"kind":1})", "malformed bridge message"},
      {R"({"kind":"other"})", "unknown bridge message"},
      {R"({"kind":"invoke","cmd":7,"bytes":false,"body":"{}","href":"h"})", "malformed bridge message"},
      {R"({"kind":"invoke","cmd":"x","bytes":"yes","body":"{}","href":"h"})", "malformed bridge message"},
      {R"({"kind":"invoke","cmd":"x","bytes":false,"body":{},"href":"h"})", "malformed bridge message"},
      {R"({"kind":"invoke","cmd":"x","bytes":false,"body":"{}"})", "malformed bridge message"},
      {R"({"kind":"invoke","cmd":"","bytes":false,"body":"{}","href":"h"})", "missing"},
      {R"({"kind":"invoke","cmd":"a\u0000b","bytes":false,"body":"{}","href":"h"})", "control character"},
      {R"({"kind":"invoke","cmd":"x","bytes":false,"body":"{}\u0000junk","href":"h"})", "NUL byte"},
      {R"({"kind":"invoke","cmd":"x","bytes":true,"body":"not base64!","href":"h"})", "not valid base64"},
      {ok_invoke + std::string("\0", 1) + "junk", "malformed bridge message"},
      {R"({"kind":"drag","x":)" + nested(100000) + "}", "malformed bridge message"},
  };
  for (const Case& c : cases) {
    auto msg = decode_script_message(c.text);
    if (!c.rejection) {
      EXPECT_TRUE(msg.ok()) << c.text << ": " << (msg.ok() ? "" : msg.error());
      continue;
    }
    // The text is cut to 200 characters because the deeply nested row is over 200,000 characters
    // long.
    ASSERT_FALSE(msg.ok()) << c.text.substr(0, 200);
    EXPECT_NE(msg.error().find(c.rejection), std::string::npos) << c.text.substr(0, 200) << ": " << msg.error();
  }
  // The table only shows that a base64 body is accepted; this decodes the same message again to
  // check the bytes. "AAEC" gives 0, 1, 2, and "/w==" gives the single byte 255.
  auto bytes = decode_script_message(R"({"kind":"invoke","cmd":"x","bytes":true,"body":"AAEC/w==","href":"h"})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<1>(bytes->call.body), (std::vector<uint8_t>{0, 1, 2, 255}));
}

TEST(BridgeReply, EachAnswerKindHasItsOwnForm) {
  using fw::Answer;
  auto json = fw::detail::scheme_reply(Answer{Answer::Kind::Resolved, "{\"a\":1}"});
  EXPECT_EQ(json.status, 200);
  EXPECT_STREQ(json.content_type, "application/json");
  auto rejected = fw::detail::scheme_reply(Answer{Answer::Kind::Rejected, "\"no\""});
  EXPECT_EQ(rejected.status, 400);
  // A NUL and a byte that is not valid UTF-8: the body must be passed on by length and without any
  // text conversion.
  auto bytes = fw::detail::scheme_reply(Answer{Answer::Kind::Bytes, std::string("\0\xff", 2)});
  EXPECT_EQ(bytes.status, 200);
  EXPECT_STREQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\xff", 2));

  // A script reply is one string, so its first character carries what status and content type
  // carry in a scheme reply: 1 for resolved, 0 for rejected, 2 for bytes, which follow as base64.
  EXPECT_EQ(fw::detail::script_reply(Answer{Answer::Kind::Resolved, "null"}), "1null");
  EXPECT_EQ(fw::detail::script_reply(Answer{Answer::Kind::Rejected, "\"no\""}), "0\"no\"");
  EXPECT_EQ(fw::detail::script_reply(Answer{Answer::Kind::Bytes, std::string("\0\x01\x02\xff", 4)}), "2AAEC/w==");
  // The invalid byte comes back as EF BF BD, the UTF-8 form of U+FFFD, so an error text that holds
  // stray bytes can still be sent as a JSON string.
  EXPECT_EQ(fw::detail::rejection_json("bad \xff byte"), "\"bad \xef\xbf\xbd byte\"");
}

// ------------------------------------------------------------------ through the whole shell

class HostileCalls : public ::testing::Test {
 protected:
  fw::headless::InvokeResult call(const std::string& command, fw::CommandCall::Body body) {
    return shell_.invoke(command, std::move(body), fw::Origin::local("fw://localhost/"));
  }
  void expect_status_still_answers() {
    auto status = call("get_server_status", fw::Json::object());
    EXPECT_TRUE(status.ok) << status.json;
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" check.
    EXPECT_EQ(status.json.rfind("{\"state\":", 0), 0u) << status.json;
  }

  // GoogleTest builds a new fixture object for each test, so open images and other state in the
  // shell do not carry over from one test to the next.
  shell_fixture::Shell shell_;
};

TEST_F(HostileCalls, DecodedHostileBodiesAreAnsweredAndTheShellAnswersAfterwards) {
  ASSERT_TRUE(shell_.ok());
  for (const char* command : {"update_tray_status", "send_desktop_notification", "plugin:event|emit",
                              "get_server_status"}) {
    for (const BodyCase& c : body_cases()) {
      auto decoded = decode_scheme_call(std::string("/") + command, false, c.body);
      // Six rows of the table are expected to decode, so each command is run with six bodies.
      if (!decoded) continue;  // rejected by the transport with the decoder's text
      // Whether the command accepts the body is left open; what counts is that an answer comes
      // back and that its text can be written as JSON.
      auto answer = call(decoded->command, std::move(decoded->body));
      EXPECT_TRUE(clean_text(answer.json)) << command << ", " << c.what;
    }
  }
  expect_status_still_answers();
}

TEST_F(HostileCalls, AHandlerThatThrowsOverPageTextRejectsTheCallInsteadOfEndingTheShell) {
  ASSERT_TRUE(shell_.ok());
  // A value no decoder lets through (a string of raw invalid bytes): writing it out throws.
  fw::Json args{{"event", "doravik:x"}, {"payload", std::string("\xff\xfe")}};
  auto emitted = call("plugin:event|emit", args);
  // The exception has to end as a rejection naming the command, and the status call afterwards
  // shows the shell still works.
  EXPECT_FALSE(emitted.ok);
  EXPECT_NE(emitted.json.find("command plugin:event|emit failed"), std::string::npos) << emitted.json;
  expect_status_still_answers();
}

// -------------------------------------------------------------------------------- images

// A PNG of this size, all black (8-bit grey: small to hold and compress).
std::vector<uint8_t> grey_png(uint32_t width, uint32_t height) {
  png_image img;
  // libpng's simplified API requires the structure to be zeroed before its fields are set.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(size_t{width} * height, 0);
  png_alloc_size_t size = 0;
  // This libpng macro takes the image and the size as variables, not as pointers, and writes the
  // needed size into the second. EXPECT is used because an ASSERT cannot return from a function
  // that has a result.
  EXPECT_TRUE(png_image_write_get_memory_size(img, size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The write call stores the number of bytes it really used in size, so the buffer is cut to
  // that.
  out.resize(size);
  return out;
}

// Bitwise CRC-32 as PNG chunks use it: start from all ones, lowest bit first, complement at the
// end. The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
// constant is mixed in without a branch.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its integers with the highest byte first: 4097 is written as 00 00 10 01.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A 1x1 PNG whose header claims other dimensions (the header's checksum made to match): the few
// bytes a page needs to ask for gigabytes.
std::vector<uint8_t> png_claiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = grey_png(1, 1);
  // Signature (8), IHDR length (4) and type (4), then width and height.
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  // Must come after both dimensions are written. The checksum covers the chunk's type (4 bytes)
  // and data (13 bytes), so 17 bytes from offset 12, and is stored right behind them at 12 + 17 =
  // 29.
  put_be32(&png[29], crc32(&png[12], 17));
  return png;
}

TEST(ImageBound, DimensionsAboveTheBoundAreRefusedFromTheHeader) {
  struct Case {
    uint32_t width, height;
  };
  // The bound is on the product, 4096 * 4096 = 16777216 pixels: 999999x17 is refused although one
  // side is tiny. 65536x65536 is 2^32, which would wrap to 0 in 32-bit arithmetic and look small.
  const Case cases[] = {{4097, 4096}, {4096, 4097}, {999999, 17}, {100000, 100000}, {65536, 65536}};
  for (const Case& c : cases) {
    // Pointer and length come from two separate temporaries. They match because equal arguments
    // build equal bytes, and both live until the call has returned.
    auto image = fw::Image::from_png(png_claiming(c.width, c.height).data(), png_claiming(c.width, c.height).size());
    ASSERT_FALSE(image.ok()) << c.width << "x" << c.height;
    EXPECT_NE(image.error().find("the image is too large: " + std::to_string(c.width) + "x" + std::to_string(c.height)),
              std::string::npos)
        << image.error();
    EXPECT_NE(image.error().find("16777216"), std::string::npos) << image.error();
  }
  // At the bound the header passes, and the missing pixel data is what fails.
  auto at_bound = fw::Image::from_png(png_claiming(4096, 4096).data(), png_claiming(4096, 4096).size());
  ASSERT_FALSE(at_bound.ok());
  EXPECT_EQ(at_bound.error().find("too large"), std::string::npos) << at_bound.error();
}

class ImageCalls : public HostileCalls {
 protected:
  // Returns the resource id of the new image, or 0 after a recorded failure; the last test relies
  // on 0 never standing for an open image.
  uint32_t open_image(const std::vector<uint8_t>& png) {
    auto made = call("plugin:image|from_bytes", png);
    EXPECT_TRUE(made.ok) << made.json;
    if (!made.ok) return 0;
    return fw::Json::parse(made.json)["rid"].get<uint32_t>();
  }
};

TEST_F(ImageCalls, PixelsAreAnsweredAsRawBytes) {
  ASSERT_TRUE(shell_.ok());
  std::ifstream in(std::filesystem::path(DORAVIK_TEST_SOURCE_DIR) / "icons" / "32x32.png", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = fw::Image::from_png(png.data(), png.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  uint32_t rid = open_image(png);
  auto rgba = call("plugin:image|rgba", fw::Json{{"rid", rid}});
  ASSERT_TRUE(rgba.ok) << rgba.json;
  EXPECT_TRUE(rgba.bytes);
  // For a bytes answer the json field holds the raw bytes themselves, so it is compared with the
  // pixels of a direct decode and not parsed.
  EXPECT_EQ(rgba.json, std::string(decoded->rgba.begin(), decoded->rgba.end()));
  EXPECT_FALSE(call("plugin:image|rgba", fw::Json{{"rid", rid + 1000}}).ok);
}

TEST_F(ImageCalls, AnImageAtTheBoundDecodesAndOneAboveIsRefused) {
  ASSERT_TRUE(shell_.ok());
  uint32_t rid = open_image(grey_png(4096, 4096));
  auto rgba = call("plugin:image|rgba", fw::Json{{"rid", rid}});
  ASSERT_TRUE(rgba.ok);
  EXPECT_TRUE(rgba.bytes);
  EXPECT_EQ(rgba.json.size(), size_t{4096} * 4096 * 4);
  // The first two pixels: grey 0 widens to red, green and blue 0 with alpha 255, although the PNG
  // has no alpha channel.
  EXPECT_EQ(rgba.json.substr(0, 8), std::string("\0\0\0\xff\0\0\0\xff", 8));
  EXPECT_TRUE(call("plugin:resources|close", fw::Json{{"rid", rid}}).ok);

  auto above = call("plugin:image|from_bytes", png_claiming(4097, 4096));
  EXPECT_FALSE(above.ok);
  EXPECT_NE(above.json.find("the image is too large: 4097x4096"), std::string::npos) << above.json;
  expect_status_still_answers();
}

TEST_F(ImageCalls, TheOpenImagesOfAnApplicationHoldABoundedNumberOfPixels) {
  ASSERT_TRUE(shell_.ok());
  const std::vector<uint8_t> big = grey_png(4096, 4096);
  std::vector<uint32_t> rids;
  // Four images at the single-image bound hold 4 * 16777216 = 67108864 pixels together. All four
  // must open, and after them even a 1x1 image is one too many.
  for (int i = 0; i < 4; ++i) rids.push_back(open_image(big));
  auto fifth = call("plugin:image|from_bytes", grey_png(1, 1));
  EXPECT_FALSE(fifth.ok);
  EXPECT_NE(fifth.json.find("close some first"), std::string::npos) << fifth.json;
  EXPECT_TRUE(call("plugin:resources|close", fw::Json{{"rid", rids.back()}}).ok);
  // The 1x1 image that was just refused now opens, so closing a resource has to give its pixels
  // back to the total.
  EXPECT_NE(open_image(grey_png(1, 1)), 0u);
}

}  // namespace
