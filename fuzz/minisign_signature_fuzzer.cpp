// The signature text of a release entry, then checked against a small file with a fixed key, so
// the verifier also sees whatever the parser accepts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updater_detail.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int file = [] {
    int fd = ::memfd_create("release", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, "release archive\n", 16) == 16);
    return fd;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signature = fw::detail::parse_minisign_signature(text);
  if (!signature) {
    FUZZ_CHECK(!signature.error().empty());
    return 0;
  }
  fw::detail::MinisignKey key;
  key.key_id = signature->key_id;  // the same id, so the check reaches the signature itself
  FUZZ_CHECK(::lseek(file, 0, SEEK_SET) == 0);
  // A random key never verifies a fuzzed signature.
  FUZZ_CHECK(!fw::detail::verify_minisign(key, *signature, file).ok());
  return 0;
}
