// The payload of send_desktop_notification as a page sends it (a JSON object or array).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "notify/notify.hpp"

using namespace doravik_desktop_lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fw::Json value = fw::Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto payload = notify::read_desktop_notification_payload(value);
  if (!payload) FUZZ_CHECK(!payload.error().empty());
  return 0;
}
