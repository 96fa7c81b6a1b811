// The payload of update_tray_status as a page sends it (a JSON object or array).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "tray/tray.hpp"

using namespace doravik_desktop_lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fw::Json value = fw::Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto payload = tray::read_tray_status_payload(value);
  if (!payload) {
    FUZZ_CHECK(!payload.error().empty());
    return 0;
  }
  (void)tray::tray_title_for(*payload);
  return 0;
}
