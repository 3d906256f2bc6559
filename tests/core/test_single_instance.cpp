#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

// The socket an instance placed in `dir`, or an empty path when there is none.
fs::path socket_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_socket()) return entry.path();
  }
  return {};
}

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
  EXPECT_FALSE(socket_in(folders.runtime).empty());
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

// A folder the user's group may look into.
fs::path folder_the_group_can_enter(const fs::path& shared) {
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return shared;
}

enum class Runtime { same, other, none };
enum class Data { same, other };
// How the first instance finds its folders.
enum class Found { socket_fine, no_socket_place, claim_folder_0755 };

// Two data folders of one user, and the runtime folders launches on them may bring.
struct TwoDataFolders {
  explicit TwoDataFolders(Found found) {
    if (found == Found::no_socket_place) {
      // Neither the session's runtime folder nor the claim folder can hold the socket.
      folder_the_group_can_enter(runtime);
      first_claim = home.path() / std::string(90, 'd') / "instance";
    }
    if (found == Found::claim_folder_0755) {
      // As a restore or a copy without rights leaves it.
      fs::create_directories(first_claim);
      for (const auto& dir : {first_claim, first_claim.parent_path()}) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
      }
    }
  }
  ~TwoDataFolders() { fs::remove_all(no_runtime_folder); }

  fs::path runtime_of(Runtime runtime_folder) const {
    switch (runtime_folder) {
      case Runtime::same: return runtime;
      case Runtime::other: return home.path() / "other-run";
      case Runtime::none: return no_runtime_folder;
    }
    return {};
  }
  const fs::path& claim_of(Data data) const { return data == Data::same ? first_claim : second_claim; }
  InstanceClaim start(Data data, Runtime runtime_folder, const std::string& label) const {
    return claim_instance(claim_of(data), runtime_of(runtime_folder), {.argv = {"parloom", label}, .cwd = "/"});
  }

  TempHome home;
  fs::path runtime = home.path() / "run";
  fs::path first_claim = home.path() / "data/instance";
  fs::path second_claim = home.path() / "other-data/instance";
  fs::path no_runtime_folder = [] {
    // A start from cron or ssh: the folder the product names without a runtime folder.
    ScopedEnv env;
    env.unset("XDG_RUNTIME_DIR");
    return instance_dir("parloom-test-" + std::to_string(::getpid()));
  }();
};

std::vector<std::string> labels(const std::vector<Handoff>& received) {
  std::vector<std::string> out;
  for (const auto& handoff : received) out.push_back(handoff.argv.back());
  return out;
}

// Whatever runtime folder a start brings, it meets the one instance of its data folder: never a
// second one, never the instance of another data folder, even when the first instance's socket
// has no place or its claim folder came back open.
TEST(SingleInstance, EveryStartMeetsTheOneInstanceOfItsDataFolder) {
  for (const Found found : {Found::socket_fine, Found::no_socket_place, Found::claim_folder_0755}) {
    for (const Runtime runtime_folder : {Runtime::same, Runtime::other, Runtime::none}) {
      for (const Data data : {Data::same, Data::other}) {
        const std::string where = "found " + std::to_string(static_cast<int>(found)) + ", runtime " +
                                  std::to_string(static_cast<int>(runtime_folder)) + ", data " +
                                  std::to_string(static_cast<int>(data));
        const bool first_takes_handoffs = found != Found::no_socket_place;
        TwoDataFolders folders(found);
        auto first = folders.start(Data::same, Runtime::same, "first");
        ASSERT_TRUE(first.listener) << where << ": " << first.error;
        EXPECT_EQ(first.listener->takes_handoffs(), first_takes_handoffs) << where;
        EXPECT_EQ(fs::status(folders.first_claim).permissions() & fs::perms::all, fs::perms::owner_all) << where;
        Handoffs to_first;
        first.listener->serve(to_first.receiver());

        auto start = folders.start(data, runtime_folder, "start");
        Handoffs to_second;
        if (data == Data::other) {
          ASSERT_TRUE(start.listener) << where << ": " << start.error;
          EXPECT_TRUE(start.listener->takes_handoffs()) << where << ": " << start.error;
          start.listener->serve(to_second.receiver());
        } else {
          EXPECT_FALSE(start.listener) << where;
          EXPECT_TRUE(start.other_instance) << where;
          EXPECT_EQ(start.handed_off, first_takes_handoffs) << where << ": " << start.error;
          EXPECT_EQ(start.error.empty(), first_takes_handoffs) << where << ": " << start.error;
        }

        // Later starts on either data folder, from the session's runtime folder and the start's own.
        for (const Runtime later : {Runtime::same, runtime_folder}) {
          const auto again = folders.start(Data::same, later, "first again");
          EXPECT_FALSE(again.listener) << where;
          EXPECT_EQ(again.handed_off, first_takes_handoffs) << where;
          if (data == Data::other) {
            const auto second_again = folders.start(Data::other, later, "second again");
            EXPECT_FALSE(second_again.listener) << where;
            EXPECT_TRUE(second_again.handed_off) << where << ": " << second_again.error;
          }
        }
        std::vector<std::string> expected_first;
        if (first_takes_handoffs) {
          if (data == Data::same) expected_first.push_back("start");
          expected_first.insert(expected_first.end(), 2, "first again");
        }
        EXPECT_EQ(labels(to_first.received()), expected_first) << where;
        const auto expected_second =
            data == Data::other ? std::vector<std::string>(2, "second again") : std::vector<std::string>{};
        EXPECT_EQ(labels(to_second.received()), expected_second) << where;
      }
    }
  }
}

// Where an instance of the data folder, now ended, had its socket.
fs::path socket_place_of_an_ended_instance(const Folders& folders) {
  const auto earlier = folders.claim_here();
  EXPECT_TRUE(earlier.listener) << earlier.error;
  return socket_in(folders.runtime);
}

// Hands one start to `claim`'s instance and tells whether it was the one that took it.
bool takes_a_start(const Folders& folders, InstanceClaim& claim) {
  Handoffs handoffs;
  claim.listener->serve(handoffs.receiver());
  return folders.claim_here({.argv = {"parloom", "x"}, .cwd = "/"}).handed_off && handoffs.received().size() == 1;
}

// A socket that answers is some running program's, whoever left it where this instance's would go.
TEST(SingleInstance, ASocketThatAnswersIsNeverRemoved) {
  Folders folders;
  const fs::path place = socket_place_of_an_ended_instance(folders);
  const int foreign = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(place);
  ASSERT_EQ(::bind(foreign, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(foreign, 4), 0);

  auto next = folders.claim_here();
  ASSERT_TRUE(next.listener) << next.error;
  EXPECT_NE(next.passed_over.find("another program listens there"), std::string::npos) << next.passed_over;
  EXPECT_FALSE(socket_in(folders.claim).empty());
  const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
  ::close(foreign);
  EXPECT_TRUE(takes_a_start(folders, next));
}

TEST(SingleInstance, TheSocketOfACrashedInstanceIsReplaced) {
  Folders folders;
  const fs::path place = socket_place_of_an_ended_instance(folders);
  // What a crash leaves: a socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(place);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  auto next = folders.claim_here();
  ASSERT_TRUE(next.listener) << next.error;
  EXPECT_TRUE(takes_a_start(folders, next));
}

TEST(SingleInstance, ARefusedSocketFolderGivesWayToTheClaimFolder) {
  Folders folders;
  const auto shared = folder_the_group_can_enter(folders.home.path() / "shared");
  auto first = folders.claim_with(shared, {.argv = {"parloom"}, .cwd = "/"});
  ASSERT_TRUE(first.listener) << first.error;
  EXPECT_NE(first.passed_over.find("not a folder of this user alone"), std::string::npos) << first.passed_over;
  EXPECT_FALSE(socket_in(folders.claim).empty());
  EXPECT_TRUE(socket_in(shared).empty());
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
  // A link is not the folder it leads to, whatever rights that folder has.
  fs::create_directories(folders.home.path() / "elsewhere");
  fs::permissions(folders.home.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directories(folders.home.path() / "data");
  fs::create_directory_symlink(folders.home.path() / "elsewhere", folders.home.path() / "data/instance");
  for (const fs::path& claim : {fs::path("Library/instance"), folders.home.path() / "data/instance"}) {
    const auto made = claim_instance(claim, folders.runtime, {});
    EXPECT_FALSE(made.listener) << claim;
    EXPECT_FALSE(made.handed_off) << claim;
    EXPECT_FALSE(made.error.empty()) << claim;
  }
  EXPECT_FALSE(fs::exists("Library/instance"));
  EXPECT_TRUE(socket_in(folders.runtime).empty());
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
  const sockaddr_un address = unix_address(socket_in(folders.runtime));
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
