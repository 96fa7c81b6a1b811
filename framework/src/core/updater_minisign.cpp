// minisign keys and signatures, checked with libsodium.
//
// Public key: base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key. Signature file: an untrusted
// comment line, base64 of "Ed"/"ED" + key id + 64-byte signature, a "trusted comment: " line and
// base64 of the global signature over (signature || trusted comment).
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.hpp"
#include "core/updater_detail.hpp"

namespace fw::detail {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Lines without their line ends; blank lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming only decides whether the line is blank; the line is kept with its outer spaces. The
    // trusted comment is signed byte for byte, and an empty one still needs the space that ends
    // kTrusted to be recognised.
    if (!trim(line).empty()) out.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A base64 line of a key or signature file, white space around it allowed.
std::optional<std::vector<uint8_t>> decode_base64_line(std::string_view text) { return base64_decode(trim(text)); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A single base64 token that decodes to a file text beginning with the untrusted comment.
std::optional<std::string> decoded_file_text(std::string_view text) {
  text = trim(text);
  // White space inside means a plain key or signature file. The untrusted comment itself holds a
  // space, so text decoded here is turned away on a second pass, and the parsers that call
  // themselves on it go one level deep.
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  auto bytes = decode_base64_line(text);
  if (!bytes) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  // A bare key line is a single token too, but it decodes to bytes that begin with "Ed", so it
  // ends here and the parser reads it as a key line.
  if (!starts_with(trim(s), kUntrusted)) return std::nullopt;
  return s;
}

// The key id as minisign prints it ("5611E44D0F36C6A1").
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // The id is stored lowest byte first, so the loop runs from the last byte to the first: A1 C6 36
  // 0F 4D E4 11 56 prints as 5611E44D0F36C6A1. Testing before the decrement lets i reach 0 without
  // an unsigned wrap in the body.
  for (size_t i = id.size(); i-- > 0;) {
    s += hex[id[i] >> 4];
    s += hex[id[i] & 15];
  }
  return s;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto bad = [] { return make_error("the update public key is not a minisign public key"); };
  if (auto whole = decoded_file_text(text)) return parse_minisign_key(*whole);
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 2 && starts_with(lines[0], kUntrusted))
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return bad();
  auto bytes = decode_base64_line(key_line);
  // 2 + 8 + 32 = 42 bytes; the exact size makes the fixed offsets below valid.
  if (!bytes || bytes->size() != 42) return bad();
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return make_error("the update public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto bad = [] { return make_error("the update's signature is not a minisign signature"); };
  if (auto whole = decoded_file_text(text)) return parse_minisign_signature(*whole);
  auto lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) return bad();
  auto sig = decode_base64_line(lines[1]);
  auto global = decode_base64_line(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad();
  MinisignSignature out;
  // The case of the second letter decides what was signed: "Ed" the file's own bytes, "ED" their
  // BLAKE2b hash. verify_minisign branches on this flag.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.prehashed = true;
  else
    return make_error("the update's signature uses an unknown minisign algorithm");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// Equal ids only show which key is meant; whether the signature is genuine is settled by the
// Ed25519 checks in verify_minisign.
Status check_key_id(const MinisignKey& key, const MinisignSignature& sig) {
  if (sig.key_id == key.key_id) return {};
  return make_error("the update is signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                    key_id_text(key.key_id) + ")");
}

// Succeeds only when both signatures hold: first the one over the file, then the global one over
// that signature and the trusted comment. The file is read through fd, which stays open and
// belongs to the caller.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, int fd) {
  if (!sodium_ready()) return make_error("the signature library could not be started");
  FW_TRY(check_key_id(key, sig));
  auto read_error = [] { return os_error_of("could not read the downloaded update", errno); };
  struct stat st {};
  if (fstat(fd, &st) != 0) return read_error();
  // mmap refuses a length of 0, so an empty file gets its own message here.
  if (st.st_size == 0) return make_error("the downloaded update is empty");

  bool valid = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    off_t offset = 0;
    for (;;) {
      // pread takes its own offset, so the whole file is hashed wherever the descriptor's position
      // stands, and that position is not moved. An interrupted call is repeated at the same
      // offset.
      ssize_t n = pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return read_error();
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
      offset += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    valid = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.public_key.data()) == 0;
  } else {
    // The legacy form signs the file itself; map it rather than copy it.
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return read_error();
    valid = crypto_sign_verify_detached(sig.signature.data(), static_cast<const unsigned char*>(map),
                                        static_cast<unsigned long long>(st.st_size), key.public_key.data()) == 0;
    munmap(map, static_cast<size_t>(st.st_size));
  }
  if (!valid) return make_error("the update's signature does not match the downloaded file");

  // The 64 signature bytes come first, then the comment without its prefix, so a comment of 10
  // bytes makes a message of 74. Including the signature ties the comment to it: a trusted comment
  // taken from another signature file fails here.
  std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return make_error("the trusted comment of the update's signature is not signed by the update key");
  return {};
}

}  // namespace fw::detail
