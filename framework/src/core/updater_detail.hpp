// Internal: the pieces behind the updater plugin. Every function blocks its caller and may run on
// any thread; none of them touches the application core.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "framework/result.hpp"

namespace fw::detail {

// --- HTTPS -----------------------------------------------------------------------------------
struct HttpsRequest {
  std::string url;
  std::optional<std::string> ca_file;  // certificate authorities trusted besides the system's
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds total_limit{0};  // 0: no limit on the whole transfer
  std::chrono::milliseconds stall_limit{0};  // 0: no limit on a transfer that stops moving
  uint64_t max_bytes = 0;
  std::string what;  // "the release manifest", used in the error descriptions
};

// HTTPS only, also after redirects (at most five). The sink gets the body in pieces; a false
// return aborts the transfer with the sink's own error (set through *sink_error).
Status https_get(const HttpsRequest& request, const std::function<bool(std::string_view)>& sink,
                 std::string* sink_error);
// Whether a text is an absolute https:// address with a host.
bool is_https_address(const std::string& url);

// --- release manifest ------------------------------------------------------------------------
// The manifest body fetched from url: a newer release for the updater's target, none when the
// offered version is not newer, or the error that names what is wrong with it.
Result<std::optional<Update>> read_manifest(const std::string& url, const std::string& body, const Updater& updater);

// --- minisign --------------------------------------------------------------------------------
struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key as the .pub file holds it (with or without its comment line), its second line alone,
// or the base64 of the whole file text.
Result<MinisignKey> parse_minisign_key(std::string_view text);
// The .minisig file text, or the base64 of it.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
Status check_key_id(const MinisignKey& key, const MinisignSignature& signature);
// Checks the file behind fd (read from its start) and the trusted comment.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature, int fd);

// --- installation ----------------------------------------------------------------------------
struct InstallTarget {
  std::filesystem::path dir;  // canonical; holds bin/ and share/
  // "bin/<name>" of the running executable when the directory was found from it: the new
  // release must carry it, or the restart would have nothing to start.
  std::optional<std::filesystem::path> executable;
};

Result<InstallTarget> locate_installation(const std::optional<std::filesystem::path>& configured);
// Unpacks a tar.gz read from fd into dest (an empty directory), refusing entries that could
// write or point outside it and every kind of file but directories, regular files and links.
// Gives the directory of the release that holds bin/: dest itself or its single subdirectory.
Result<std::filesystem::path> unpack_release(int fd, const std::filesystem::path& dest);
Result<std::filesystem::path> release_root(const std::filesystem::path& dest);
// The version a release states of itself in the file VERSION at its root. The archive is signed, so
// this, unlike the manifest's word, is what the release's author put there: it must be the offered
// version and newer than the running one, or a feed could offer an old signed release as new.
Status check_release_version(const std::filesystem::path& root, const SemVer& offered, const SemVer& running);
// Puts new_root in the place of target; on failure the installed directory is where it was.
// Afterwards the previous installation is at new_root's former path.
Status swap_installation(const std::filesystem::path& target, const std::filesystem::path& new_root);

}  // namespace fw::detail
