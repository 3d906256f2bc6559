/*
 * Exercises the rule that one instance runs per folder: the first claim gets a listener, and a
 * later claim sends its arguments to that listener and reports handed_off. The tests play both
 * launches in one process, with Handoffs collecting what the listener receives. A listener answers
 * claims only once serve has been called, so the tests call it before the second claim. Further
 * tests cover a leftover socket, folders that are refused, the fallback folder and malformed bytes
 * on the wire.
 */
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

// The zeroed struct supplies the terminating NUL. The copy has no bound of its own, so the path
// must be shorter than sun_path; keep the test folders short.
sockaddr_un unix_address(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

// Collects hand-offs under a mutex, so the listener may deliver from another thread while the test
// reads. The receiver captures this and must not be called once the object is gone.
class Handoffs {
 public:
  std::function<void(Handoff)> receiver() {
    return [this](Handoff h) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(h));
    };
  }
  // Returns a copy, so the caller can inspect it after the lock is released.
  std::vector<Handoff> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Handoff> received_;
};

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsInOrder) {
  TempHome home;
  const auto dir = home.path() / "instance";
  auto first = claim_instance(dir, {.argv = {"parloom"}, .cwd = "/"});
  ASSERT_TRUE(first.listener) << first.error;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  // A space, an empty argument and a byte that is not valid UTF-8 must all arrive unchanged, so
  // the message can neither split on blanks, drop empty entries nor insist on text.
  const Handoff second{.argv = {"parloom", "/tmp/Bericht v2.pdf", "", "\xff not text"}, .cwd = "/home/anna"};
  const auto claim = claim_instance(dir, second);
  EXPECT_TRUE(claim.handed_off) << claim.error;
  EXPECT_FALSE(claim.listener);
  EXPECT_TRUE(claim_instance(dir, {.argv = {"parloom"}, .cwd = "/"}).handed_off);

  // The answer comes after the running instance has taken the hand-off.
  const auto received = handoffs.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].argv, second.argv);
  EXPECT_EQ(received[0].cwd, "/home/anna");
  EXPECT_EQ(received[1].argv, std::vector<std::string>{"parloom"});
}

TEST(SingleInstance, TheSocketOfACrashedInstanceIsReplaced) {
  TempHome home;
  const auto dir = home.path() / "instance";
  {
    // The inner block destroys the listener but keeps the private folder. The bind below would
    // fail if the socket file were still there.
    auto crashed = claim_instance(dir, {});
    ASSERT_TRUE(crashed.listener);
  }
  // What a crash leaves: a socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(dir / "instance.sock");
  // Binding creates the file, and closing the descriptor does not remove it. Without a listen
  // call, a connection attempt is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  auto next = claim_instance(dir, {});
  ASSERT_TRUE(next.listener) << next.error;
  Handoffs handoffs;
  next.listener->serve(handoffs.receiver());
  EXPECT_TRUE(claim_instance(dir, {.argv = {"parloom", "x"}, .cwd = "/"}).handed_off);
  EXPECT_EQ(handoffs.received().size(), 1u);
}

TEST(SingleInstance, AFolderOthersCanEnterIsNotUsed) {
  TempHome home;
  const auto dir = home.path() / "shared";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto claim = claim_instance(dir, {});
  EXPECT_FALSE(claim.listener);
  EXPECT_FALSE(claim.handed_off);
  EXPECT_NE(claim.error.find("not a folder of this user alone"), std::string::npos) << claim.error;

  // The target is private and would pass on its own, so this refusal comes from the link itself.
  fs::create_directory(home.path() / "real");
  fs::permissions(home.path() / "real", fs::perms::owner_all);
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  EXPECT_FALSE(claim_instance(home.path() / "link", {}).listener);
}

// An instance folder that is refused: the user's group may look into it.
fs::path folder_the_group_can_enter(const TempHome& home) {
  const auto shared = home.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return shared;
}

TEST(SingleInstance, ARefusedFolderGivesWayToTheFallbackWhereEveryLaunchMeets) {
  TempHome home;
  const auto shared = folder_the_group_can_enter(home);
  const auto fallback = home.path() / "Library/Application Support/parloom/instance";

  // The claim succeeds through the fallback, yet passed_over still says why the first folder was
  // rejected.
  auto first = claim_instance(shared, {.argv = {"parloom"}, .cwd = "/"}, fallback);
  ASSERT_TRUE(first.listener) << first.error;
  EXPECT_NE(first.passed_over.find("not a folder of this user alone"), std::string::npos) << first.passed_over;
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a missing data folder is made private";
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  // The next launch is refused the same way and hands over instead of running beside it.
  const auto second = claim_instance(shared, {.argv = {"parloom", "/tmp/a.pdf"}, .cwd = "/"}, fallback);
  EXPECT_TRUE(second.handed_off) << second.error;
  EXPECT_FALSE(second.listener);
  ASSERT_EQ(handoffs.received().size(), 1u);
  EXPECT_EQ(handoffs.received()[0].argv, (std::vector<std::string>{"parloom", "/tmp/a.pdf"}));
}

TEST(SingleInstance, WithoutAUsableFallbackTheRefusalStands) {
  TempHome home;
  const auto shared = folder_the_group_can_enter(home);
  const auto open_fallback = home.path() / "open";
  fs::create_directory(open_fallback);
  fs::permissions(open_fallback, fs::perms::all);
  // A relative fallback would count from each launch's own folder, so launches would not meet.
  for (const fs::path& fallback : {fs::path(), fs::path("Library/instance"), open_fallback}) {
    const auto claim = claim_instance(shared, {}, fallback);
    EXPECT_FALSE(claim.listener) << fallback;
    EXPECT_FALSE(claim.handed_off) << fallback;
    // Only the start is compared, which leaves room for more text after the refusal of the first
    // folder.
    EXPECT_TRUE(claim.error.starts_with(shared.string() + ": not a folder of this user alone")) << claim.error;
  }
  // The relative fallback must be rejected before anything is created in the working directory.
  EXPECT_FALSE(fs::exists("Library/instance"));
}

TEST(SingleInstance, MalformedMessagesAreRefused) {
  const Handoff handoff{.argv = {"a", "b"}, .cwd = "/c"};
  const std::string wire = encode_handoff(handoff);
  const auto decoded = decode_handoff(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argv, handoff.argv);
  EXPECT_EQ(decoded->cwd, handoff.cwd);
  // Tries each proper prefix, from the empty message to one byte short, so a truncated hand-off is
  // never taken for a shorter one.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_FALSE(decode_handoff(std::string_view(wire).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_handoff(wire + "x"));
  std::string huge_count = wire;
  // The offset depends on the layout that encode_handoff writes for this hand-off; a change of the
  // format has to move it.
  huge_count[18] = '\xff';
  EXPECT_FALSE(decode_handoff(huge_count));
}

TEST(SingleInstance, AListenerIgnoresGarbageAndKeepsServing) {
  TempHome home;
  const auto dir = home.path() / "instance";
  auto first = claim_instance(dir, {});
  ASSERT_TRUE(first.listener);
  Handoffs handoffs;
  first.listener->serve(handoffs.receiver());

  // A peer that sends what no second launch would.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(dir / "instance.sock");
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::shutdown(fd, SHUT_WR);
  char reply[4];
  // Shutting down the write side ends the input but keeps the reply direction open, so this read
  // waits until the listener closes and then returns 0.
  EXPECT_EQ(::read(fd, reply, sizeof reply), 0);  // closed without "ok"
  ::close(fd);

  EXPECT_TRUE(claim_instance(dir, {.argv = {"parloom"}, .cwd = "/"}).handed_off);
  // One entry means the garbage never reached the receiver and the real claim did.
  EXPECT_EQ(handoffs.received().size(), 1u);
}

}  // namespace
}  // namespace parloom::core
