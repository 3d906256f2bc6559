/*
 * Checks that the private temp folder is reused while it is sound and replaced once it is gone or
 * no longer private. TMPDIR points into a temporary home, and each case puts something else under
 * the folder's name before asking again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/private_temp.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

// symlink_status does not follow links, so a link fails even if its target is private; the mode
// must be exactly 0700.
bool private_folder(const fs::path& dir) {
  return fs::is_directory(fs::symlink_status(dir)) && (fs::status(dir).permissions() & fs::perms::all) == fs::perms::owner_all;
}

TEST(PrivateTemp, TheFolderIsKeptWhileItIsThereAndMadeAgainWhenItIsNot) {
  TempHome home;
  ScopedEnv env;
  env.set("TMPDIR", home.path().string());
  const auto first = private_temp_dir();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), home.path());
  EXPECT_TRUE(private_folder(*first));
  EXPECT_EQ(private_temp_dir(), first);

  // What the system's temp cleaner, or someone after it, may leave under the name.
  const auto open_folder = [](const fs::path& dir) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  };
  // The target itself is 0700, so only being a link sets this case apart.
  const auto link_to_a_private_folder = [&home](const fs::path& dir) {
    fs::create_directory(home.path() / "elsewhere");
    fs::permissions(home.path() / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(home.path() / "elsewhere", dir);
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"removed", [](const fs::path&) {}},
      {"a folder others can enter", open_folder},
      {"a link", link_to_a_private_folder},
  };
  fs::path used = *first;
  for (const auto& [name, replace] : cases) {
    // Frees the name for the replacement; on a link, remove_all deletes the link and not its
    // target.
    fs::remove_all(used);
    replace(used);
    const auto again = private_temp_dir();
    ASSERT_TRUE(again) << name << ": " << again.error();
    EXPECT_TRUE(private_folder(*again)) << name << ": " << *again;
    EXPECT_EQ(private_temp_dir(), again) << name;
    // Clears what was planted, then moves on to the folder now in use, which may have another
    // name.
    fs::remove_all(used);
    used = *again;
  }
}

}  // namespace
}  // namespace parloom::core
