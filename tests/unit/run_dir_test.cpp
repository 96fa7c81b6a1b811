// Per-run private directories on real files: what a killed run left is removed at the next start,
// and nothing that is not plainly such a leftover of ours is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/run_dir.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using fw::detail::make_run_dir;
using fw::detail::remove_run_dir;
using fw::detail::remove_stale_run_dirs;

namespace {

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

}  // namespace

TEST(RunDir, IsMadePrivateUnderTheBaseAndRemovedWithItsFilesAndLinks) {
  TempHome base;
  auto dir = make_run_dir(base.dir());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), base.dir());
  EXPECT_EQ(dir->filename().string().rfind("fw-" + std::to_string(getpid()) + "-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directory(base.dir() / "outside");
  touch(base.dir() / "outside" / "kept");
  touch(*dir / "icon.svg");
  fs::create_symlink(base.dir() / "outside", *dir / "link");
  remove_run_dir(*dir);
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(fs::exists(base.dir() / "outside" / "kept")) << "a link inside is removed, not followed";
}

TEST(RunDir, OnlyOurLeftoversOfEndedRunsAreRemovedAtStart) {
  TempHome base;
  const fs::path b = base.dir();
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(getpid());
  fs::create_directory(b / "target");
  touch(b / "target" / "kept");

  struct Case {
    std::string name;
    enum { Dir, File, Link, OtherOwner } kind;
    bool removed;
  };
  const Case cases[] = {
      {"fw-" + dead + "-aB3xYz", Case::Dir, true},
      {"fw-" + alive + "-aB3xYz", Case::Dir, false},         // a run that still runs
      {"fw-" + dead + "-aB3xY", Case::Dir, false},           // not mkdtemp's six characters
      {"fw-" + dead + "-aB3xYz7", Case::Dir, false},
      {"fw-0" + dead + "-aB3xYz", Case::Dir, false},         // not how a pid is written
      {"fw-" + dead + "-aB3.Yz", Case::Dir, false},
      {"fw--aB3xYz", Case::Dir, false},
      {"fw-0-aB3xYz", Case::Dir, false},                     // kill(0) would name our group
      {"fw-99999999999-aB3xYz", Case::Dir, false},
      {"xfw-" + dead + "-aB3xYz", Case::Dir, false},
      {"fw-" + dead + "-fiLe00", Case::File, false},
      {"fw-" + dead + "-liNk00", Case::Link, false},         // a link to a directory is not followed
      {"fw-" + dead + "-otHer0", Case::OtherOwner, false},   // another user's
  };
  for (const Case& c : cases) {
    const fs::path p = b / c.name;
    switch (c.kind) {
      case Case::Dir:
      case Case::OtherOwner:
        fs::create_directory(p);
        touch(p / "icon.png");
        if (c.kind == Case::OtherOwner) {
          ASSERT_EQ(chown(p.c_str(), 54321, 54321), 0);
        }
        break;
      case Case::File: touch(p); break;
      case Case::Link: fs::create_directory_symlink(b / "target", p); break;
    }
  }
  // A leftover holding a link to a file elsewhere: the link goes, the file stays.
  const fs::path with_link = b / ("fw-" + dead + "-wLink0");
  fs::create_directory(with_link);
  fs::create_symlink(b / "target" / "kept", with_link / "icon.png");

  remove_stale_run_dirs(b);

  for (const Case& c : cases) {
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(b / c.name, ec)), c.removed) << c.name;
  }
  EXPECT_FALSE(fs::exists(with_link));
  EXPECT_TRUE(fs::exists(b / "target" / "kept"));
  EXPECT_TRUE(fs::exists(b / ("fw-" + dead + "-otHer0") / "icon.png"));
}

TEST(RunDir, AMissingBaseIsNoError) {
  remove_stale_run_dirs("/nonexistent-run-dir-base");
  remove_run_dir("/nonexistent-run-dir-base/fw-1-abcdef");
}
