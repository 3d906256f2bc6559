#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/single_instance.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using parloom::testing::TempHome;

sockaddr_un unix_address(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

class Handoffs {
 public:
  std::function<void(Handoff)> receiver() {
    return [this](Handoff h) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(h));
    };
  }
  std::vector<Handoff> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Handoff> received_;
};

// A data folder's claim folder and a runtime folder for its socket, in a throw-away home.
struct Folders {
  TempHome home;
  fs::path claim = home.path() / "Library/Application Support/parloom/instance";
  fs::path runtime = home.path() / "run";

  InstanceClaim claim_with(const fs::path& socket_dir, const Handoff& launch = {}) const {
    return claim_instance(claim, socket_dir, launch);
  }
  InstanceClaim claim_here(const Handoff& launch = {}) const { return claim_with(runtime, launch); }
};

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsInOrder) {
  Folders folders;
  auto first = folders.claim_here({.argv = {"parloom"}, .cwd = "/"});
  ASSERT_TRUE(first.listener) << first.error;
  EXPECT_TRUE(first.passed_over.empty()) << first.passed_over;
  EXPECT_TRUE(fs::exists(folders.runtime / "instance.sock"));
  for (const auto& dir : {folders.runtime, folders.claim, folders.claim.parent_path()}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  const Handoff second{.argv = {"parloom", "/tmp/Bericht v2.pdf", "", "\xff not text"}, .cwd = "/home/anna"};
  const auto claim = folders.claim_here(second);
  EXPECT_TRUE(claim.handed_off) << claim.error;
  EXPECT_FALSE(claim.listener);
  EXPECT_TRUE(folders.claim_here({.argv = {"parloom"}, .cwd = "/"}).handed_off);

  // The answer comes after the running instance has taken the hand-off.
  const auto received = handoffs.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].argv, second.argv);
  EXPECT_EQ(received[0].cwd, "/home/anna");
  EXPECT_EQ(received[1].argv, std::vector<std::string>{"parloom"});
}

// A start from cron, su or ssh has another runtime folder, or none: it still finds the instance
// that runs on the same data folder, and never becomes a second one.
TEST(SingleInstance, LaunchesWithOtherRuntimeFoldersMeetTheOneInstanceOfTheDataFolder) {
  Folders folders;
  auto first = folders.claim_here({.argv = {"parloom"}, .cwd = "/"});
  ASSERT_TRUE(first.listener) << first.error;
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  const fs::path others[] = {folders.home.path() / "other-run", "/tmp/parloom-elsewhere-" + std::to_string(::getpid())};
  for (const auto& other : others) {
    const auto claim = folders.claim_with(other, {.argv = {"parloom", other.string()}, .cwd = "/"});
    EXPECT_TRUE(claim.handed_off) << other << ": " << claim.error;
    EXPECT_FALSE(claim.listener) << other;
    EXPECT_FALSE(fs::exists(other / "instance.sock")) << other;
  }
  ASSERT_EQ(handoffs.received().size(), 2u);
  EXPECT_EQ(handoffs.received()[1].argv, (std::vector<std::string>{"parloom", others[1].string()}));
  fs::remove_all(others[1]);

  // Another data folder has an instance of its own.
  const auto elsewhere = claim_instance(folders.home.path() / "other-data/instance", folders.runtime / "b", {});
  EXPECT_TRUE(elsewhere.listener) << elsewhere.error;
}

TEST(SingleInstance, TheSocketOfACrashedInstanceIsReplaced) {
  Folders folders;
  {
    auto crashed = folders.claim_here();
    ASSERT_TRUE(crashed.listener);
  }
  // What a crash leaves: a socket file nobody listens on, still named in the lock file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(folders.runtime / "instance.sock");
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  auto next = folders.claim_here();
  ASSERT_TRUE(next.listener) << next.error;
  Handoffs handoffs;
  next.listener->serve(handoffs.receiver());
  EXPECT_TRUE(folders.claim_here({.argv = {"parloom", "x"}, .cwd = "/"}).handed_off);
  EXPECT_EQ(handoffs.received().size(), 1u);
}

// A folder the user's group may look into.
fs::path folder_the_group_can_enter(const TempHome& home, const char* name) {
  const auto shared = home.path() / name;
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return shared;
}

TEST(SingleInstance, ARefusedSocketFolderGivesWayToTheClaimFolder) {
  Folders folders;
  const auto shared = folder_the_group_can_enter(folders.home, "shared");
  auto first = folders.claim_with(shared, {.argv = {"parloom"}, .cwd = "/"});
  ASSERT_TRUE(first.listener) << first.error;
  EXPECT_NE(first.passed_over.find("not a folder of this user alone"), std::string::npos) << first.passed_over;
  EXPECT_TRUE(fs::exists(folders.claim / "instance.sock"));
  EXPECT_FALSE(fs::exists(shared / "instance.sock"));
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  const auto second = folders.claim_here({.argv = {"parloom", "/tmp/a.pdf"}, .cwd = "/"});
  EXPECT_TRUE(second.handed_off) << second.error;
  ASSERT_EQ(handoffs.received().size(), 1u);
  EXPECT_EQ(handoffs.received()[0].argv, (std::vector<std::string>{"parloom", "/tmp/a.pdf"}));

  // A link is not the folder it leads to.
  first.listener.reset();
  fs::create_directory(folders.home.path() / "real");
  fs::permissions(folders.home.path() / "real", fs::perms::owner_all);
  fs::create_directory_symlink(folders.home.path() / "real", folders.home.path() / "link");
  const auto linked = folders.claim_with(folders.home.path() / "link");
  EXPECT_TRUE(linked.listener);
  EXPECT_NE(linked.passed_over.find("not a folder of this user alone"), std::string::npos) << linked.passed_over;
}

TEST(SingleInstance, WithoutAUsableClaimFolderNoClaimIsMade) {
  Folders folders;
  const auto open_claim = folder_the_group_can_enter(folders.home, "data/instance");
  for (const fs::path& claim : {fs::path("Library/instance"), open_claim}) {
    const auto made = claim_instance(claim, folders.runtime, {});
    EXPECT_FALSE(made.listener) << claim;
    EXPECT_FALSE(made.handed_off) << claim;
    EXPECT_FALSE(made.error.empty()) << claim;
  }
  EXPECT_FALSE(fs::exists("Library/instance"));
  EXPECT_FALSE(fs::exists(folders.runtime / "instance.sock"));
}

TEST(SingleInstance, MalformedMessagesAreRefused) {
  const Handoff handoff{.argv = {"a", "b"}, .cwd = "/c"};
  const std::string wire = encode_handoff(handoff);
  const auto decoded = decode_handoff(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argv, handoff.argv);
  EXPECT_EQ(decoded->cwd, handoff.cwd);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_FALSE(decode_handoff(std::string_view(wire).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_handoff(wire + "x"));
  std::string huge_count = wire;
  huge_count[18] = '\xff';
  EXPECT_FALSE(decode_handoff(huge_count));
}

TEST(SingleInstance, AListenerIgnoresGarbageAndKeepsServing) {
  Folders folders;
  auto first = folders.claim_here();
  ASSERT_TRUE(first.listener);
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  // A peer that sends what no second launch would.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(folders.runtime / "instance.sock");
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::shutdown(fd, SHUT_WR);
  char reply[4];
  EXPECT_EQ(::read(fd, reply, sizeof reply), 0);  // closed without "ok"
  ::close(fd);

  EXPECT_TRUE(folders.claim_here({.argv = {"parloom"}, .cwd = "/"}).handed_off);
  EXPECT_EQ(handoffs.received().size(), 1u);
}

}  // namespace
}  // namespace parloom::core
