// What a health probe receives: the answer head and body, the chunked framing and the JSON body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/probe.hpp"

using namespace doravik_desktop_lib::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto answer = parse_http_answer(bytes)) {
    (void)read_health_body(answer->body);
  }
  // Each piece also on its own, so the fuzzer does not first have to find a valid head.
  if (auto decoded = decode_chunked_body(bytes)) {
    FUZZ_CHECK(decoded->size() <= bytes.size());
  }
  ProbeOutcome outcome = read_health_body(bytes);
  FUZZ_CHECK(outcome.healthy || !outcome.active_sessions);
  return 0;
}
