// The release manifest as the update feed serves it, read by an updater of version 1.2.2.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/updater_detail.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fw::Updater updater = [] {
    fw::Updater u;
    u.current_ = *fw::SemVer::parse("1.2.2");
    u.settings_.target = "linux-x86_64";
    return u;
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  auto update = fw::detail::read_manifest("https://releases.example/latest.json", body, updater);
  if (!update) {
    FUZZ_CHECK(!update.error().empty());
    return 0;
  }
  if (!*update) return 0;
  const fw::Update& offered = **update;
  // Only a newer release with an HTTPS download and a signature may be offered.
  auto version = fw::SemVer::parse(offered.version);
  FUZZ_CHECK(version.ok());
  FUZZ_CHECK(version->compare(updater.current_) > 0);
  FUZZ_CHECK(fw::detail::is_https_address(offered.url));
  FUZZ_CHECK(!offered.signature.empty());
  return 0;
}
