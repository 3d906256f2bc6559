/*
 * Checks how the updater's temporary folder is settled: a test points TMPDIR somewhere, calls
 * ensure_updater_temp_dir and reads the result from core. A usable folder leaves chosen_temp_dir
 * empty, and temp_dir follows TMPDIR. An unusable one makes the fallback under the home the
 * choice, which later temporary files, private folders and child processes then follow. That
 * choice outlives the call, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/files.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/temp_dir.h"
#include "integrations/updater_guard.h"
#include "support/not_a_file.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::updater_guard {
namespace {

namespace fs = std::filesystem;

// fallback is initialised from home, so home has to be declared before it.
struct TempGuard : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv env;
  fs::path fallback = home.path() / "Library/Application Support/de.halvard.parloom/updater-tmp";

  // Without this, the next test could start with a choice that points into this test's home. The
  // body runs before home is destroyed.
  ~TempGuard() override { core::forget_chosen_temp_dir(); }

  void use_tmpdir(const fs::path& folder) { env.set("TMPDIR", folder.string()); }
};

TEST_F(TempGuard, AUsableFolderIsKept) {
  const fs::path writable = home.path() / "tmp";
  fs::create_directories(writable);
  // Several levels are missing, so the parents have to be made as well.
  const fs::path missing = home.path() / "not/yet/there";
  for (const auto& folder : {writable, missing}) {
    use_tmpdir(folder);
    ASSERT_TRUE(ensure_updater_temp_dir()) << folder;
    EXPECT_EQ(core::chosen_temp_dir(), std::nullopt) << folder << ": TMPDIR stays as it is";
    EXPECT_EQ(core::temp_dir(), folder);
    EXPECT_TRUE(fs::is_directory(folder)) << "a missing folder is made";
    EXPECT_FALSE(fs::exists(folder / ".parloom-updater-probe")) << "the probe is removed";
  }
  // The fallback is not created ahead of need.
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(TempGuard, AnUnusableFolderGivesWayToTheFallbackForEveryLaterFile) {
  const fs::path file = home.write("tmp-file", "not a folder");
  use_tmpdir(file);
  ASSERT_TRUE(ensure_updater_temp_dir());
  EXPECT_EQ(core::chosen_temp_dir(), fallback);
  EXPECT_EQ(core::temp_dir(), fallback);
  // The mask leaves the nine permission bits, which must equal owner_all: nothing for group or
  // others. The parent is checked because the data folder itself did not exist yet.
  EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a missing data folder is made private";
  EXPECT_EQ(core::env_var("TMPDIR"), file.string()) << "the process's environment is never written";

  const auto work_file = core::create_temp_file("parloom-test-", ".txt", "x");
  ASSERT_TRUE(work_file) << work_file.error();
  EXPECT_EQ(work_file->path().parent_path(), fallback);
  const auto private_dir = core::private_temp_dir();
  ASSERT_TRUE(private_dir) << private_dir.error();
  EXPECT_EQ(private_dir->parent_path(), fallback) << "a new private folder in the new directory";

  // The shell prints its own TMPDIR. As the parent's variable still names the file, the new value
  // must come from core::run.
  const auto child = core::run({.argv = {"/bin/sh", "-c", "printf %s \"$TMPDIR\""}});
  ASSERT_TRUE(child && child->success());
  EXPECT_EQ(child->out, fallback.string()) << "a child started afterwards is told";
}

TEST_F(TempGuard, AReadOnlyFolderGivesWayToo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const fs::path read_only = home.path() / "ro";
  fs::create_directories(read_only);
  // The folder can be listed and entered but takes no new files, so being a directory is not
  // enough to be kept.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  use_tmpdir(read_only);
  ASSERT_TRUE(ensure_updater_temp_dir());
  EXPECT_EQ(core::chosen_temp_dir(), fallback);
}

TEST_F(TempGuard, NoUsableFallbackFails) {
  use_tmpdir(home.write("tmp-file", "x"));
  // A file in place of the data folder means updater-tmp cannot be created beneath it, so both
  // candidates fail.
  home.write("Library/Application Support/de.halvard.parloom", "a file where the data directory belongs");
  const auto ready = ensure_updater_temp_dir();
  ASSERT_FALSE(ready);
  EXPECT_FALSE(ready.error().empty());
  // A failed attempt leaves no half-made choice behind.
  EXPECT_EQ(core::chosen_temp_dir(), std::nullopt);
}

TEST(UsableDir, OnlyAWritableDirectory) {
  testing::TempHome home;
  EXPECT_TRUE(is_usable_dir(home.path()));
  EXPECT_FALSE(is_usable_dir(home.write("file", "x")));
  EXPECT_FALSE(is_usable_dir(home.path() / "missing"));
  // The one entry is the file written above, so the check did not create the missing folder
  // either, unlike ensure_updater_temp_dir.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1) << "no probe is left";
}

// In a shared temporary folder another account may hold any name, the probe's of earlier
// versions too: a FIFO there, which nobody writes to, or a file of theirs. The check answers at
// once and leaves both as they are.
TEST_F(TempGuard, WhatAnotherAccountHoldsInTheFolderIsLeftAsItIs) {
  const fs::path shared = home.path() / "shared-tmp";
  fs::create_directories(shared);
  use_tmpdir(shared);
  const fs::path old_name = shared / ".parloom-updater-probe";
  // Someone else's, where this test may give it away.
  const auto of_another_account = [](const fs::path& path) {
    // Giving a file away takes root; other users keep it as their own and the remaining checks
    // still apply. lchown changes a link itself, not its target.
    if (::geteuid() == 0) static_cast<void>(::lchown(path.c_str(), 65534, 65534));
  };
  parloom::testing::place_at(old_name, parloom::testing::NotAFile::fifo);
  of_another_account(old_name);
  EXPECT_TRUE(parloom::testing::answers_in_a_child([] { return ensure_updater_temp_dir().has_value(); }))
      << "a FIFO at the old name";
  EXPECT_TRUE(fs::is_fifo(old_name));
  EXPECT_EQ(core::chosen_temp_dir(), std::nullopt);

  // The FIFO has to go first, since opening one for writing waits for a reader.
  fs::remove(old_name);
  home.write(fs::relative(old_name, home.path()), "their notes");
  fs::permissions(old_name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  of_another_account(old_name);
  // Read after the mode and owner are set, so a difference later comes from the guard.
  const auto before = fs::status(old_name).permissions();
  EXPECT_TRUE(parloom::testing::answers_in_a_child([] { return ensure_updater_temp_dir().has_value(); }))
      << "a file at the old name";
  EXPECT_EQ(testing::read_file(old_name), "their notes");
  EXPECT_EQ(fs::status(old_name).permissions(), before);
  // Any other name in the folder fails the comparison.
  for (const auto& entry : fs::directory_iterator(shared)) EXPECT_EQ(entry.path(), old_name) << "no probe is left";
}

}  // namespace
}  // namespace parloom::updater_guard
