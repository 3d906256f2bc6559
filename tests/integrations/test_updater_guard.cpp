#include <gtest/gtest.h>

#include <unistd.h>

#include "core/files.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/temp_dir.h"
#include "integrations/updater_guard.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::updater_guard {
namespace {

namespace fs = std::filesystem;

struct TempGuard : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv env;
  fs::path fallback = home.path() / "Library/Application Support/de.halvard.parloom/updater-tmp";

  ~TempGuard() override { core::forget_chosen_temp_dir(); }

  void use_tmpdir(const fs::path& folder) { env.set("TMPDIR", folder.string()); }
};

TEST_F(TempGuard, AUsableFolderIsKept) {
  const fs::path writable = home.path() / "tmp";
  fs::create_directories(writable);
  const fs::path missing = home.path() / "not/yet/there";
  for (const auto& folder : {writable, missing}) {
    use_tmpdir(folder);
    ASSERT_TRUE(ensure_updater_temp_dir()) << folder;
    EXPECT_EQ(core::chosen_temp_dir(), std::nullopt) << folder << ": TMPDIR stays as it is";
    EXPECT_EQ(core::temp_dir(), folder);
    EXPECT_TRUE(fs::is_directory(folder)) << "a missing folder is made";
    EXPECT_FALSE(fs::exists(folder / ".parloom-updater-probe")) << "the probe is removed";
  }
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(TempGuard, AnUnusableFolderGivesWayToTheFallbackForEveryLaterFile) {
  const fs::path file = home.write("tmp-file", "not a folder");
  use_tmpdir(file);
  ASSERT_TRUE(ensure_updater_temp_dir());
  EXPECT_EQ(core::chosen_temp_dir(), fallback);
  EXPECT_EQ(core::temp_dir(), fallback);
  EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a missing data folder is made private";
  EXPECT_EQ(core::env_var("TMPDIR"), file.string()) << "the process's environment is never written";

  const auto work_file = core::create_temp_file("parloom-test-", ".txt", "x");
  ASSERT_TRUE(work_file) << work_file.error();
  EXPECT_EQ(work_file->path().parent_path(), fallback);
  const auto private_dir = core::private_temp_dir();
  ASSERT_TRUE(private_dir) << private_dir.error();
  EXPECT_EQ(private_dir->parent_path(), fallback) << "a new private folder in the new directory";

  const auto child = core::run({.argv = {"/bin/sh", "-c", "printf %s \"$TMPDIR\""}});
  ASSERT_TRUE(child && child->success());
  EXPECT_EQ(child->out, fallback.string()) << "a child started afterwards is told";
}

TEST_F(TempGuard, AReadOnlyFolderGivesWayToo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const fs::path read_only = home.path() / "ro";
  fs::create_directories(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  use_tmpdir(read_only);
  ASSERT_TRUE(ensure_updater_temp_dir());
  EXPECT_EQ(core::chosen_temp_dir(), fallback);
}

TEST_F(TempGuard, NoUsableFallbackFails) {
  use_tmpdir(home.write("tmp-file", "x"));
  home.write("Library/Application Support/de.halvard.parloom", "a file where the data directory belongs");
  const auto ready = ensure_updater_temp_dir();
  ASSERT_FALSE(ready);
  EXPECT_FALSE(ready.error().empty());
  EXPECT_EQ(core::chosen_temp_dir(), std::nullopt);
}

TEST(UsableDir, OnlyAWritableDirectory) {
  testing::TempHome home;
  EXPECT_TRUE(is_usable_dir(home.path()));
  EXPECT_FALSE(is_usable_dir(home.write("file", "x")));
  EXPECT_FALSE(is_usable_dir(home.path() / "missing"));
}

}  // namespace
}  // namespace parloom::updater_guard
