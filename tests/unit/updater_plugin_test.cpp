// The updater plugin against a local HTTPS feed: settings, the release manifest, and the
// download, signature check, unpacking and replacement of a fake installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/lazy_library.hpp"
#include "framework/plugins.hpp"
#include "supervision_fixture.hpp"
#include "update_fixture.hpp"

namespace {

using namespace update_fixture;
using fw::Json;


// Builds updaters from small option sets and runs them against a local HTTPS server and a
// throwaway installation, checking what they accept, refuse and leave on disk. Settings tests stop
// at parsing or building. Check tests put a manifest like this one on the feed and look at the
// offer, and install tests also write and sign an archive, then install it. The running version is
// fixed at 1.2.2, so the manifest's version decides whether anything is offered. The last test
// covers loading shared libraries on demand.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"notes", "Faster start-up."},
              {"pub_date", "2025-03-01T10:00:00Z"},
              {"platforms", {{platform(), {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// The defaults describe an updater that trusts the test CA but has no endpoint and no key.
// make_updater() hands those empty values on, so the builder can refuse them, while
// UpdaterCheck::check() fills them in first.
struct Options {
  std::vector<std::string> endpoints{};
  std::string pubkey{};
  std::optional<fs::path> install_dir{};
  std::chrono::milliseconds timeout{5000};
  bool trust_test_ca = true;
};

// Goes through the JSON entry instead of filling the settings struct, so parsing is exercised as
// well. An error from parsing or from build() comes back as the result, and a caller that wants to
// test a refusal reads it there.
fw::Result<fw::Updater> make_updater(const Options& o) {
  Json entry = {{"endpoints", o.endpoints}, {"pubkey", o.pubkey}};
  if (o.trust_test_ca) entry["caFile"] = TestPki::get().ca_file().string();
  if (o.install_dir) entry["installDir"] = o.install_dir->string();
  auto settings = fw::UpdaterSettings::from_json(entry);
  if (!settings) return fw::Error{settings.error()};
  fw::UpdaterBuilder builder;
  builder.settings_ = *settings;
  // The reference point for the versions used below: 1.2.3 and up are newer, 1.2.2 and down are
  // not. Changing it means revisiting the tables of offered versions.
  builder.current_ = fw::SemVer::parse("1.2.2").value();
  return builder.timeout(o.timeout).build();
}

// Signs a release that an updater configured with release_key() must reject. The static is
// constructed on the first call and the same key is returned afterwards.
const SigningKey& other_key() {
  static SigningKey key;
  return key;
}

// ---------------------------------------------------------------------------------- settings

TEST(UpdaterSettings, ReadsTheConfigurationEntryAndRefusesMalformedOnes) {
  // Parsing judges types, not usefulness: an empty list, a null key and even {} are accepted here.
  // It is build() that later refuses them, with messages such as "no update endpoint is
  // configured".
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"endpoints":["https://a.example/latest.json"],"pubkey":"RWQ"})", nullptr},
      {R"({"endpoints":[],"pubkey":null})", nullptr},
      {R"({})", nullptr},
      {R"({"endpoints":"https://a.example/latest.json"})", "`endpoints` must be a list"},
      {R"({"endpoints":[5]})", "`endpoints` must be a list"},
      {R"({"pubkey":5})", "`pubkey` must be a text"},
      {R"({"caFile":true})", "`caFile` must be a text"},
      {R"(["https://a.example"])", "must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto s = fw::UpdaterSettings::from_json(Json::parse(c.json));
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads s.error(), which makes sense only
      // for a failed result.
      ASSERT_FALSE(s.ok()) << c.json;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.json << ": " << s.error();
    } else {
      EXPECT_TRUE(s.ok()) << c.json << ": " << s.error();
    }
  }
  auto full = fw::UpdaterSettings::from_json(
      Json::parse(R"({"endpoints":["https://a","https://b"],"pubkey":"K","caFile":"/ca.pem","installDir":"/opt/x"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->endpoints, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(full->pubkey, "K");
  EXPECT_EQ(full->ca_file, "/ca.pem");
  EXPECT_EQ(full->install_dir, fs::path("/opt/x"));
  // The JSON above names no target, so a non-empty value shows that from_json() fills one in by
  // itself.
  EXPECT_FALSE(full->target.empty());
}

TEST(UpdaterBuilder, TakesTheKeyInEachFormMinisignWritesIt) {
  const std::string file = release_key().public_file();
  // base64 of the whole .pub text, as some release tools store it
  std::string base64_of_file(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64_of_file.data(), base64_of_file.size(), reinterpret_cast<const unsigned char*>(file.data()),
                    file.size(), sodium_base64_VARIANT_ORIGINAL);
  base64_of_file.pop_back();  // the terminating NUL
  // The test ends at build() and never calls check(), so the endpoint only has to look like an
  // HTTPS address; nothing needs to listen there.
  for (const std::string& key : {release_key().public_line(), file, base64_of_file}) {
    auto u = make_updater({.endpoints = {"https://127.0.0.1:1/latest.json"}, .pubkey = key});
    EXPECT_TRUE(u.ok()) << key << ": " << u.error();
  }
}

TEST(UpdaterBuilder, RefusesSettingsThatCannotWork) {
  const std::string key = release_key().public_line();
  // Each row spoils one setting and keeps the others usable, so the message can be tied to that
  // setting. One bad address in a list is enough for a refusal, and a key of blanks counts as no
  // key. Cutting four base64 characters drops three bytes and still leaves decodable text, so that
  // row tests the key's length and not its alphabet.
  struct Case {
    Options options;
    const char* error;
  } cases[] = {
      {{.endpoints = {"http://127.0.0.1/latest.json"}, .pubkey = key}, "not an HTTPS address: http://127.0.0.1/latest.json"},
      {{.endpoints = {"ftp://127.0.0.1/latest.json"}, .pubkey = key}, "not an HTTPS address"},
      {{.endpoints = {"https://a.example/latest.json", "latest.json"}, .pubkey = key}, "not an HTTPS address: latest.json"},
      {{.endpoints = {}, .pubkey = key}, "no update endpoint is configured"},
      {{.endpoints = {"https://a.example/latest.json"}, .pubkey = "  "}, "no update public key is configured"},
      {{.endpoints = {"https://a.example/latest.json"}, .pubkey = "RWQnotakey"}, "not a minisign public key"},
      {{.endpoints = {"https://a.example/latest.json"}, .pubkey = key.substr(0, key.size() - 4)}, "not a minisign public key"},
      {{.endpoints = {"https://a.example/latest.json"}, .pubkey = key, .timeout = std::chrono::milliseconds(0)}, "time limit"},
  };
  for (const auto& c : cases) {
    auto u = make_updater(c.options);
    ASSERT_FALSE(u.ok()) << c.error;
    EXPECT_NE(u.error().find(c.error), std::string::npos) << u.error();
  }
}

// ------------------------------------------------------------------------------------- check

class UpdaterCheck : public ::testing::Test {
 protected:
  // Empty endpoints or an empty key are replaced by the working defaults, so those two refusals
  // can't be tested through this helper. The "set-up failed" prefix keeps a builder error apart
  // from an error of the check itself.
  fw::Result<std::optional<fw::Update>> check(Options o = {}) {
    if (o.endpoints.empty()) o.endpoints = {feed.url("latest.json")};
    if (o.pubkey.empty()) o.pubkey = release_key().public_line();
    auto u = make_updater(o);
    if (!u) return fw::Error{"set-up failed: " + u.error()};
    return u->check();
  }
  HttpsFileServer feed;
};

TEST_F(UpdaterCheck, OffersOnlyAVersionAboveTheRunningOneInSemverOrder) {
  // The rows cover the less obvious parts of semver order. 1.2.2-rc.1 comes before 1.2.2, build
  // metadata as in 1.2.2+build.7 does not make a version newer, and 1.2.10 is above 1.2.2 because
  // the parts compare as numbers, not as text.
  struct Case {
    const char* offered;
    std::optional<std::string> expected;
  } cases[] = {
      {"1.2.2", std::nullopt},         {"1.2.1", std::nullopt},           {"0.9.9", std::nullopt},
      {"1.2.2-rc.1", std::nullopt},    {"1.2.2+build.7", std::nullopt},   {"1.2.3-beta.2", "1.2.3-beta.2"},
      {"1.2.10", "1.2.10"},            {"v1.3.0", "1.3.0"},                {"2.0.0", "2.0.0"},
  };
  for (const auto& c : cases) {
    // The signature is just "sig" and the offers still succeed: check() passes the text along, and
    // it is verified only when the update is installed.
    feed.put("latest.json", manifest(c.offered, feed.url("app.tar.gz"), "sig"));
    auto r = check();
    ASSERT_TRUE(r.ok()) << c.offered << ": " << r.error();
    // Having nothing newer is a successful check with an empty optional, not an error, which is
    // why ok() is asserted before this branch.
    if (!c.expected) {
      EXPECT_FALSE(r->has_value()) << c.offered;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.offered;
    // The offer carries the normalised version: "v1.3.0" in the manifest becomes "1.3.0".
    EXPECT_EQ((*r)->version, *c.expected);
  }
}

TEST_F(UpdaterCheck, AnOfferCarriesThisPlatformsArchiveAndSignature) {
  Json m = Json::parse(manifest("1.3.0", feed.url("app.tar.gz"), "the signature"));
  // A second platform with a different address and signature, so that taking the wrong entry would
  // show up in the comparisons below.
  m["platforms"]["other-platform"] = {{"url", "https://elsewhere/x.tar.gz"}, {"signature", "x"}};
  feed.put("latest.json", m.dump());
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const fw::Update& u = **r;
  EXPECT_EQ(u.version, "1.3.0");
  EXPECT_EQ(u.current_version, "1.2.2");
  EXPECT_EQ(u.url, feed.url("app.tar.gz"));
  EXPECT_EQ(u.signature, "the signature");
  EXPECT_EQ(u.notes, "Faster start-up.");
  EXPECT_EQ(u.pub_date, "2025-03-01T10:00:00Z");
}

TEST_F(UpdaterCheck, AManifestItCannotUseIsAnError) {
  Json no_platform = Json::parse(manifest("1.3.0", "https://x/a.tar.gz", "s"));
  // Moves the valid release entry under another platform's name. The entry itself stays usable, so
  // the lookup by platform is what fails.
  no_platform["platforms"] = {{"other-platform", no_platform["platforms"][platform()]}};
  Json plain_http = Json::parse(manifest("1.3.0", "http://127.0.0.1/a.tar.gz", "s"));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"<html>not json</html>", "is not a JSON object"},
      {R"({"notes":"x"})", "has no `version`"},
      {R"({"version":"1.3"})", "not a semantic version"},
      {R"({"version":"1.3.0","notes":7})", "`notes` must be a text"},
      {no_platform.dump(), "offers version 1.3.0 but no release for " + platform()},
      {plain_http.dump(), "has no HTTPS `url`"},
  };
  for (const auto& c : cases) {
    feed.put("latest.json", c.body);
    auto r = check();
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // The message must also name the endpoint, since several can be configured and the reader has
    // to know which feed was unusable.
    EXPECT_NE(r.error().find(feed.url("latest.json")), std::string::npos) << r.error();
  }
}

TEST_F(UpdaterCheck, AFeedThatDoesNotAnswerInTimeIsAnError) {
  supervision_fixture::ScriptedServer silent("", supervision_fixture::AfterAnswer::StaySilent);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/latest.json";
  // 600 ms replaces the default of 5000 ms to keep the test short. The endpoint is given
  // explicitly, so check() does not swap in the working feed.
  auto r = check({.endpoints = {url}, .timeout = std::chrono::milliseconds(600)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(UpdaterCheck, AServerWithoutATrustedCertificateIsRefused) {
  feed.put("latest.json", manifest("1.3.0", feed.url("app.tar.gz"), "s"));
  Options o;
  // Leaves caFile out of the settings. The manifest on the feed is otherwise good and would give
  // an offer, so the refusal comes from the certificate.
  o.trust_test_ca = false;
  auto r = check(o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
}

TEST_F(UpdaterCheck, TheNextEndpointIsAskedWhenOneFails) {
  feed.put("latest.json", manifest("1.3.0", feed.url("app.tar.gz"), "s"));
  std::string dead = "https://127.0.0.1:" + std::to_string(supervision_fixture::free_port()) + "/latest.json";
  // The dead address stands first, so the offer can only come from going on to the second one.
  auto r = check({.endpoints = {dead, feed.url("latest.json")}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.3.0");

  // With the dead endpoint alone there is nothing left to try, and the error has to name the
  // address that failed.
  auto both_dead = check({.endpoints = {dead}});
  ASSERT_FALSE(both_dead.ok());
  EXPECT_NE(both_dead.error().find(dead), std::string::npos) << both_dead.error();
}

// ----------------------------------------------------------------------------------- install

class UpdaterInstall : public ::testing::Test {
 protected:
  // Publishes a release archive made of these entries, signed by `key`; `after_signing` may
  // change the archive or the signature text before the manifest is written.
  void publish(const std::vector<Entry>& entries, const SigningKey& key = release_key(), bool legacy = false,
               const std::function<void(const fs::path&, std::string&)>& after_signing = {}) {
    // The order matters: the signature is computed over the finished archive, the hook may then
    // damage either of them, and the manifest is written last because it embeds the signature text
    // as the hook left it.
    write_tar_gz(feed.file("app.tar.gz"), entries);
    std::string signature = key.sign(feed.file("app.tar.gz"), legacy);
    if (after_signing) after_signing(feed.file("app.tar.gz"), signature);
    feed.put("latest.json", manifest("1.3.0", feed.url("app.tar.gz"), signature));
  }

  // Checks the feed and flattens the result: a set-up error, a failed check and "nothing newer"
  // all become an error, so a test gets either an update or a reason. The key is release_key()
  // whatever key publish() signed with.
  fw::Result<fw::Update> offered() {
    auto u = make_updater({.endpoints = {feed.url("latest.json")}, .pubkey = release_key().public_line(), .install_dir = installation.dir()});
    if (!u) return fw::Error{u.error()};
    auto r = u->check();
    if (!r) return fw::Error{r.error()};
    if (!r->has_value()) return fw::Error{"no update offered"};
    return std::move(**r);
  }

  fw::Status install() {
    auto u = offered();
    if (!u) return fw::Error{"check failed: " + u.error()};
    return u->download_and_install();
  }

  // Asserts that an install failed for the stated reason and left no trace, neither in the tree
  // nor as temporary files. It compares with the fixture's own installation, so it does not fit a
  // test that installs elsewhere or has already installed successfully. A failed ASSERT leaves
  // this helper only; the calling test goes on.
  void expect_untouched(const fw::Status& s, const std::string& error) {
    ASSERT_FALSE(s.ok()) << "installed although: " << error;
    EXPECT_NE(s.error().find(error), std::string::npos) << s.error();
    EXPECT_EQ(installation.tree(), before) << error;
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{}) << error;
  }

  HttpsFileServer feed;
  FakeInstallation installation;
  // Must stay declared after installation: members are initialised in declaration order, and this
  // snapshot reads the tree that installation has created.
  std::map<std::string, std::string> before = installation.tree();
};

TEST_F(UpdaterInstall, ReplacesTheInstallationWithTheSignedRelease) {
  struct Case {
    const char* name;
    std::string top;
    bool legacy;
  } cases[] = {{"prehashed, under one directory", "doravik-desktop", false},
               {"legacy signature, at the archive's top", "", true}};
  for (const auto& c : cases) {
    // A new installation for each round, because one that has been updated refuses another install
    // until the restart, as the end of the loop shows.
    FakeInstallation target;
    publish(release_entries("1.3.0", c.top), release_key(), c.legacy);
    auto u = make_updater({.endpoints = {feed.url("latest.json")}, .pubkey = release_key().public_file(), .install_dir = target.dir()});
    ASSERT_TRUE(u.ok()) << u.error();
    auto offer = u->check();
    ASSERT_TRUE(offer.ok() && offer->has_value()) << c.name;
    fw::Status s = (*offer)->download_and_install();
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();

    // The whole tree is compared, so a file left over from the old version would fail the test
    // too. The names have no leading doravik-desktop/ in either case: a single top directory in
    // the archive is stripped.
    std::map<std::string, std::string> expected = {
        {"VERSION", "1.3.0\n"},
        {"bin", "dir"},
        {"bin/doravik-desktop", "#!/bin/sh\necho 1.3.0\n"},
        {"share", "dir"},
        {"share/doravik-desktop", "dir"},
        {"share/doravik-desktop/VERSION", "1.3.0\n"},
        {"share/doravik-desktop/current", "-> VERSION"},
    };
    EXPECT_EQ(target.tree(), expected) << c.name;
    // The tree map holds contents and link targets but no permissions, so the executable bit needs
    // its own check.
    EXPECT_EQ(fs::status(target.dir() / "bin/doravik-desktop").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(target.leftovers(), std::vector<std::string>{}) << c.name;

    // The application now waits for its restart; nothing more is installed over it.
    fw::Status again = (*offer)->download_and_install();
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().find("restart the application"), std::string::npos) << again.error();
    EXPECT_EQ(target.tree(), expected);
  }
}

TEST_F(UpdaterInstall, AReleaseWithoutAValidSignatureForTheKeyIsNotUnpacked) {
  auto flip = [](std::string& text, size_t line) {
    size_t at = 0;
    for (size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    text[at + 20] = text[at + 20] == 'A' ? 'B' : 'A';
  };
  struct Case {
    const char* name;
    const SigningKey* key;
    std::function<void(const fs::path&, std::string&)> after_signing;
    const char* error;
  } cases[] = {
      {"a damaged signature", &release_key(), [&](const fs::path&, std::string& sig) { flip(sig, 1); },
       "signature does not match"},
      {"a signature from another key", &other_key(), {}, "signed with another key"},
      {"an archive changed after signing", &release_key(),
       [](const fs::path& archive, std::string&) { write_tar_gz(archive, release_entries("6.6.6")); },
       "signature does not match"},
      {"a changed trusted comment", &release_key(),
       [](const fs::path&, std::string& sig) {
         // "trusted comment: " is 17 characters long, so at + 17 is the start of "release". The
         // replacement has the same length and changes nothing but the comment's text.
         size_t at = sig.find("trusted comment: release");
         sig.replace(at + 17, 7, "RELEASE");
       },
       "trusted comment"},
      {"text that is no signature", &release_key(), [](const fs::path&, std::string& sig) { sig = "hello"; },
       "not a minisign signature"},
  };
  for (const auto& c : cases) {
    // The updater expects release_key() in each round, so the row that signs with other_key()
    // fails on the key although its signature fits the archive.
    publish(release_entries("1.3.0"), *c.key, false, c.after_signing);
    expect_untouched(install(), c.error);
  }
}

TEST_F(UpdaterInstall, OnlyAReleaseWhoseSignedVersionIsTheOfferedOneIsInstalled) {
  // The feed offers 1.3.0 each time; what the signed archive says of itself decides.
  auto stating = [](std::optional<std::string> version) {
    auto entries = release_entries("1.3.0");
    // Removes the file at the top only. The copy under share/doravik-desktop stays in the archive,
    // so the first row also shows that a VERSION file deeper down does not count.
    std::erase_if(entries, [](const Entry& e) { return e.path == "doravik-desktop/VERSION"; });
    if (version) entries.push_back({Entry::File, "doravik-desktop/VERSION", *version, 0644});
    return entries;
  };
  struct Case {
    std::optional<std::string> version;
    const char* error;
  } cases[] = {
      {std::nullopt, "does not state its version (no VERSION file at its top)"},
      {"1.0.0\n", "holds version 1.0.0, not the offered 1.3.0"},  // an old signed release offered as new
      {"1.3.1", "holds version 1.3.1, not the offered 1.3.0"},
      {"one point three", "VERSION file is not a version"},
      {std::string(300, '1'), "VERSION file is not a version"},
  };
  for (const auto& c : cases) {
    publish(stating(c.version));
    expect_untouched(install(), c.error);
  }
  // The stated version is also held against the running one, whatever the offer said.
  publish(stating("1.3.0\n"));
  auto update = offered();
  ASSERT_TRUE(update.ok()) << update.error();
  // Edits the offer by hand. The archive's 1.3.0 now equals the offered version and passes that
  // comparison, so the one against the running version has to refuse it.
  update->current_version = "1.3.0";
  expect_untouched(update->download_and_install(), "holds version 1.3.0, which is not newer than the running 1.3.0");

  // Surrounding white space and a leading "v" are tolerated in the VERSION file. This case comes
  // last because it really installs, after which the tree no longer equals the snapshot.
  publish(stating(" v1.3.0\r\n"));
  fw::Status s = install();
  EXPECT_TRUE(s.ok()) << s.error();
}

TEST_F(UpdaterInstall, AnArchiveThatReachesOutsideItsDirectoryIsRefused) {
  // A path beside the installation's parent directory, named after it so that tests with different
  // parents do not collide. No case may create it.
  fs::path outside = installation.parent().parent_path() / (installation.parent().filename().string() + "-outside");
  auto base = release_entries("1.3.0");
  // Appends the entries to a complete, valid release, so a refusal is due to the added entries and
  // not to something lacking.
  auto with = [&](std::vector<Entry> extra) {
    auto e = base;
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // Symlink targets count from the link's own directory: from doravik-desktop/bin, "../../.." goes
  // to doravik-desktop, then to the unpacking directory, then out of it. Hard link targets count
  // from the archive's root, so a single ".." is enough there. The lib link stays inside and is
  // allowed as such; writing a file through it is what fails.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  } cases[] = {
      {"a .. path", with({{Entry::File, "doravik-desktop/../../" + outside.filename().string(), "x"}}),
       "leaves its directory"},
      {"an absolute path", with({{Entry::File, outside.string(), "x"}}), "absolute path"},
      {"an absolute link", with({{Entry::Symlink, "doravik-desktop/bin/passwd", "/etc/passwd"}}),
       "link that leaves its directory"},
      {"a link up and out", with({{Entry::Symlink, "doravik-desktop/bin/up", "../../.."}}),
       "link that leaves its directory"},
      // Read by name alone "b" is the tree itself, but "a" is the tree, so "b" is its parent.
      {"links that leave together",
       with({{Entry::Symlink, "doravik-desktop/a", "."}, {Entry::Symlink, "doravik-desktop/b", "a/.."}}),
       "link that leaves its directory"},
      {"a write through a link",
       with({{Entry::Symlink, "doravik-desktop/lib", "share"}, {Entry::File, "doravik-desktop/lib/x", "x"}}),
       "could not unpack"},
      {"a hard link out", with({{Entry::Hardlink, "doravik-desktop/bin/h", "../etc/passwd"}}),
       "leaves its directory"},
      {"a device file", with({{Entry::CharDevice, "doravik-desktop/bin/null", ""}}), "device or other special file"},
      {"a fifo", with({{Entry::Fifo, "doravik-desktop/bin/pipe", ""}}), "device or other special file"},
      {"no bin/ at its top", {{Entry::File, "a/b/doravik-desktop", "x"}}, "no bin/ at its top"},
  };
  for (const auto& c : cases) {
    publish(c.entries);
    expect_untouched(install(), c.error);
    // symlink_status() does not follow links, so even a dangling link at that path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
  }
}

TEST_F(UpdaterInstall, AnUnpackingThatFailsHalfWayLeavesTheInstallationAsItWas) {
  // The archive is small, but one of its files grows past what this process may write.
  auto entries = release_entries("1.3.0");
  // Placed after the first three entries, so some of the release is already on disk when the
  // failure comes. The 4 MiB of zeros compress to very little, which keeps the archive itself far
  // below the limit set later.
  entries.insert(entries.begin() + 3, {Entry::File, "doravik-desktop/share/big.bin", std::string(4 << 20, '\0')});
  publish(entries);
  auto update = offered();
  ASSERT_TRUE(update.ok()) << update.error();

  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with an error instead, so this must come before the limit is lowered.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  // 1 MiB against a file of 4 MiB. Only the soft limit is lowered, because an unprivileged process
  // could not raise the hard one again.
  low.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &low);
  fw::Status s = update->download_and_install();
  // Restored before anything is asserted, since the limit applies to the whole process and would
  // otherwise affect later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  expect_untouched(s, "could not unpack doravik-desktop/share/big.bin");
}

TEST_F(UpdaterInstall, ADirectoryThatCannotBeWrittenIsDescribed) {
  publish(release_entries("1.3.0"));
  auto update = offered();
  ASSERT_TRUE(update.ok()) << update.error();
  const std::string dir = installation.parent().string();
  // Binds the directory onto itself so it can be made read-only without touching the rest of the
  // file system. Unlike permission bits, a read-only mount also stops root. Mounting needs
  // privileges, hence the skip.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount here";
  // A second call is needed because the first bind ignores the read-only flag; it takes effect on
  // a remount.
  bool read_only = mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  fw::Status s = read_only ? update->download_and_install() : fw::Status(fw::Error{"remount failed"});
  // Comes before the skip and the checks so that no way out of the test leaves the mount behind.
  // MNT_DETACH lets it succeed even if something still uses the directory.
  umount2(dir.c_str(), MNT_DETACH);
  if (!read_only) GTEST_SKIP() << "cannot remount read-only here";
  expect_untouched(s, "the update cannot be installed: " + dir + " is not writable by this user (Read-only file system)");
}

TEST_F(UpdaterInstall, ASecondInstallIsRefusedWhileOneIsRunning) {
  publish(release_entries("1.3.0"));
  // Both offers are fetched before either install starts, so the second install has nothing to
  // wait for and meets the running one directly.
  auto first = offered();
  auto second = offered();
  ASSERT_TRUE(first.ok() && second.ok());
  // The first one's archive comes from a server that never answers, so it holds on.
  supervision_fixture::ScriptedServer silent("", supervision_fixture::AfterAnswer::StaySilent);
  first->url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/app.tar.gz";
  first->timeout_ = std::chrono::milliseconds(1500);
  // The lambda uses first by reference. That is sound even if an assertion below returns early,
  // because the future from std::async waits for its task when destroyed, and it is destroyed
  // before first and silent.
  auto running = std::async(std::launch::async, [&] { return first->download_and_install(); });
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    // Temporary files beside the installation are the sign that the first install is under way.
    // The loop waits at most 500 times 5 ms, about 2.5 seconds, and stops as soon as they appear.
    started = !installation.leftovers().empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started);
  fw::Status refused = second->download_and_install();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  fw::Status first_result = running.get();
  // Both results are checked only after the first install has ended; while it runs, its temporary
  // files would count as leftovers and fail the check.
  expect_untouched(refused, "another update is being installed right now");
  expect_untouched(first_result, "timed out");
}

}  // namespace

// The updater's libraries are loaded when first needed; one that is missing, or lacks a function
// the updater calls, must be reported as unusable instead of handing out a null function.
TEST(LazyLibrary, LoadsOnlyWhenEveryListedFunctionIsThere) {
  // Names are tried in order until one loads, and usable is the expected answer of ready(). For
  // unusable rows the reason must contain reason_mentions: the library's name if none was found,
  // or the name of the function it lacks.
  struct Case {
    const char* name;
    std::initializer_list<const char*> sonames;
    std::initializer_list<const char*> symbols;
    bool usable;
    const char* reason_mentions;
  };
  const Case cases[] = {
      {"a library that is not installed", {"libfw-not-installed.so.0"}, {"getpid"}, false, "libfw-not-installed"},
      {"a library without one of the functions", {"libc.so.6"}, {"getpid", "fw_no_such_function"}, false,
       "fw_no_such_function"},
      {"the second name when the first is missing", {"libfw-not-installed.so.0", "libc.so.6"}, {"getpid"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw::detail::LazyLibrary library(c.sonames, c.symbols);
    std::string why;
    EXPECT_EQ(library.ready(&why), c.usable);
    EXPECT_EQ(library.ready(), c.usable);  // the first answer stands
    if (c.usable) {
      ASSERT_NE(library.symbol("getpid"), nullptr);
      // Calls through the loaded pointer and compares with the directly linked function, which
      // shows that the pointer is the right one and not merely non-null.
      EXPECT_EQ(FW_LAZY(library, getpid)(), ::getpid());
    } else {
      EXPECT_NE(why.find(c.reason_mentions), std::string::npos) << why;
      // Holds for the second row too, although libc does have getpid: one absent function makes
      // the whole library unusable, so no caller can start on a partly working set.
      EXPECT_EQ(library.symbol("getpid"), nullptr);
    }
  }
}
