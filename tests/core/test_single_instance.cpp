#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/single_instance.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

  InstanceClaim claim_with(const fs::path& socket_dir, const Handoff& launch = {},
                           std::chrono::milliseconds patience = ending_patience) const {
    return claim_instance(claim, socket_dir, launch, patience);
  }
  InstanceClaim claim_here(const Handoff& launch = {}, std::chrono::milliseconds patience = ending_patience) const {
    return claim_with(runtime, launch, patience);
  }
};

// The running instance of `folders`, its hand-offs going to `handoffs`; no listener when it could
// not claim.
InstanceClaim serving(const Folders& folders, Handoffs& handoffs) {
  auto claim = folders.claim_here();
  if (claim.listener) claim.listener->serve(handoffs.receiver());
  return claim;
}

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

// A folder that another account made, as one may make the runtime folder's fallback in /tmp
// before this user's first start without a runtime folder. Only root can give a folder away; any
// other user gets one that the group may enter, which is refused for the same reason: not ours alone.
fs::path folder_of_another_account(const fs::path& folder) {
  folder_the_group_can_enter(folder);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << folder;
  }
  return folder;
}

enum class Runtime { same, other, none };
enum class Data { same, other };
// How the first instance finds its folders.
enum class Found { socket_fine, long_home_runtime_refused, no_socket_place, claim_folder_0755, claim_folder_0500 };

// Two data folders of one user, and the runtime folders launches on them may bring.
struct TwoDataFolders {
  explicit TwoDataFolders(Found found) {
    if (found == Found::long_home_runtime_refused) {
      // Another account made the runtime folder, and the claim folder's path is too long for a
      // socket's address.
      folder_of_another_account(runtime);
      first_claim = home.path() / std::string(90, 'd') / "instance";
    }
    if (found == Found::no_socket_place) {
      // The runtime folder is refused, and another program answers where the socket would go in
      // the claim folder.
      folder_the_group_can_enter(runtime);
      fs::path place;
      {
        const auto earlier = claim_instance(first_claim, runtime, {});
        place = socket_in(first_claim);
      }
      foreign_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = unix_address(place);
      EXPECT_EQ(::bind(foreign_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(foreign_listener, 4), 0);
    }
    for (const auto& [kind, rights] :
         {std::pair{Found::claim_folder_0755, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec},
          std::pair{Found::claim_folder_0500, fs::perms::owner_read | fs::perms::owner_exec}}) {
      if (found != kind) continue;
      // As a restore or a copy without rights leaves it.
      fs::create_directories(first_claim);
      for (const auto& dir : {first_claim, first_claim.parent_path()}) fs::permissions(dir, rights);
    }
  }
  ~TwoDataFolders() {
    if (foreign_listener >= 0) ::close(foreign_listener);
    fs::remove_all(no_runtime_folder);
  }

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
  int foreign_listener = -1;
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
// has no place or its claim folder came back with other rights. A long home whose runtime folder
// is refused still has a socket, so its later starts hand over.
TEST(SingleInstance, EveryStartMeetsTheOneInstanceOfItsDataFolder) {
  for (const Found found : {Found::socket_fine, Found::long_home_runtime_refused, Found::no_socket_place,
                            Found::claim_folder_0755, Found::claim_folder_0500}) {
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

// Sets or clears a folder's immutable flag; false where the file system or the rights do not allow it.
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A start that finds no claim it could make does not run at all, so it never runs beside another
// instance, and says which folder stands in the way and what to do about it.
TEST(SingleInstance, AStartThatCannotClaimEndsAndSaysWhatToDo) {
  struct Case {
    std::string name;
    // Prepares the home; false when this system cannot show the case, which is then skipped.
    std::function<bool(const Folders&)> prepare;
    std::string named;  // below the home: the path the message names
    std::string remedy;
  };
  const std::string claim = "Library/Application Support/parloom/instance";
  const auto make_private = [](const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  };
  const std::vector<Case> cases = {
      {"the claim folder is a link to a folder of ours",
       [&](const Folders& f) {
         make_private(f.home.path() / "elsewhere");
         make_private(f.claim.parent_path());
         fs::create_directory_symlink(f.home.path() / "elsewhere", f.claim);
         return true;
       },
       claim, "Remove it"},
      // What a start under sudo leaves in the user's data folder. Only root can give a folder to
      // another account, so only root sees it.
      {"the claim folder belongs to another user",
       [&](const Folders& f) {
         make_private(f.claim);
         return ::geteuid() == 0 && ::chown(f.claim.c_str(), 65534, 65534) == 0;
       },
       claim, "with sudo"},
      {"the claim folder is open to others and cannot be closed",
       [&](const Folders& f) {
         fs::create_directories(f.claim);
         fs::permissions(f.claim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         return set_immutable(f.claim, true);
       },
       claim, "chmod 700"},
      {"the lock file is a link",
       [&](const Folders& f) {
         make_private(f.claim);
         f.home.write("mine", "");
         fs::create_symlink(f.home.path() / "mine", f.claim / "instance.lock");
         return true;
       },
       claim + "/instance.lock", "Remove it"},
      {"the lock file is a folder",
       [&](const Folders& f) {
         make_private(f.claim / "instance.lock");
         return true;
       },
       claim + "/instance.lock", "remove that folder"},
      {"the claim folder cannot be written",
       [&](const Folders& f) {
         make_private(f.claim);
         return set_immutable(f.claim, true);
       },
       claim + "/instance.lock", "chattr -i"},
      {"the data folder cannot be written",
       [&](const Folders& f) {
         make_private(f.claim.parent_path());
         return set_immutable(f.claim.parent_path(), true);
       },
       claim, "Make sure that you can write in"},
  };
  for (const auto& c : cases) {
    Folders folders;
    if (!c.prepare(folders)) {
      std::printf("skipped on this system: %s\n", c.name.c_str());
      continue;
    }
    // Twice: the second start finds no instance either.
    for (int start = 0; start < 2; ++start) {
      const auto made = folders.claim_here({.argv = {"parloom"}, .cwd = "/"});
      EXPECT_FALSE(made.listener) << c.name;
      EXPECT_FALSE(made.handed_off) << c.name;
      EXPECT_FALSE(made.other_instance) << c.name;
      EXPECT_NE(made.error.find((folders.home.path() / c.named).string() + ": "), std::string::npos)
          << c.name << ": " << made.error;
      EXPECT_NE(made.error.find(c.remedy), std::string::npos) << c.name << ": " << made.error;
    }
    EXPECT_TRUE(socket_in(folders.runtime).empty()) << c.name;
    EXPECT_FALSE(fs::exists(folders.home.path() / "elsewhere/instance.lock")) << c.name;
    set_immutable(folders.claim, false);
    set_immutable(folders.claim.parent_path(), false);
  }
  // A relative folder would mean another folder for every start.
  const auto relative = claim_instance("Library/instance", fs::temp_directory_path(), {});
  EXPECT_FALSE(relative.listener);
  EXPECT_FALSE(relative.error.empty());
  EXPECT_FALSE(fs::exists("Library/instance"));
}

// A quit lets the socket go at once but keeps the claim until its last writer has ended: a start
// meanwhile neither hands its arguments to the instance on its way out nor runs beside it. It
// waits, and runs once the claim is let go.
TEST(SingleInstance, AStartDuringAQuitWaitsForTheClaim) {
  Folders folders;
  Handoffs to_quitting;
  auto quitting = serving(folders, to_quitting);
  ASSERT_TRUE(quitting.listener) << quitting.error;
  quitting.listener->stop_serving();
  EXPECT_TRUE(socket_in(folders.runtime).empty());

  const auto impatient = folders.claim_here({.argv = {"parloom", "a.pdf"}, .cwd = "/"}, 0ms);
  EXPECT_FALSE(impatient.listener);
  EXPECT_FALSE(impatient.handed_off);
  EXPECT_TRUE(impatient.other_instance);
  EXPECT_NE(impatient.error.find("still ending"), std::string::npos) << impatient.error;
  EXPECT_TRUE(impatient.still_ending);

  // The quitting process's last write, then the end of its claim. A start that waits runs after
  // both, whether it came before the write or after it.
  const fs::path last_write = folders.claim.parent_path() / "history.jsonl";
  InstanceClaim next;
  bool saw_last_write = false;
  std::thread start([&] {
    next = folders.claim_here({.argv = {"parloom", "b.pdf"}, .cwd = "/"});
    saw_last_write = fs::exists(last_write);
  });
  std::ofstream(last_write) << "{\"status\":\"ok\"}\n";
  quitting.listener.reset();
  start.join();
  ASSERT_TRUE(next.listener) << next.error;
  EXPECT_TRUE(saw_last_write);
  EXPECT_TRUE(to_quitting.received().empty());
  EXPECT_TRUE(takes_a_start(folders, next));

  // Kept to the end of the process, as at the end of a run, the claim outlives its owner.
  next.listener->stop_serving();
  keep_until_process_end(std::move(next.listener));
  const auto later = folders.claim_here({}, 0ms);
  EXPECT_FALSE(later.listener);
  EXPECT_TRUE(later.other_instance);
}

// A same-user peer on the instance socket that sends a hand-off a byte every 1.5 s, so slowly
// that its message would take minutes; it ends, closing its side, when the test is done with it.
class TricklingPeer {
 public:
  explicit TricklingPeer(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = unix_address(socket);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string message = encode_handoff({.argv = {"parloom", std::string(200, 'x')}, .cwd = "/"});
    thread_ = std::jthread([this, message](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any pause;
      std::unique_lock lock(mutex);
      for (const char byte : message) {
        if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
        if (pause.wait_for(lock, stop, 1500ms, [] { return false; }); stop.stop_requested()) return;
      }
    });
  }
  ~TricklingPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  bool connected() const { return connected_; }
  // Whether the listener closed the connection within `patience`.
  bool dropped_within(std::chrono::milliseconds patience) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(patience.count())) != 1) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::jthread thread_;
};

// Whether `work` is done within `patience` on a thread of its own. When it is not, `unblock` (which
// ends what holds it up) is called before waiting for it, so a failing test still ends.
bool done_within(std::chrono::seconds patience, const std::function<void()>& work, const std::function<void()>& unblock) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread worker([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = changed.wait_for(lock, patience, [&] { return done; });
  }
  if (!in_time) unblock();
  worker.join();
  return in_time;
}

// A peer that sends its hand-off slowly, byte by byte, holds up neither the starts after it nor
// the instance's end: every peer is heard at once, and one whose whole hand-off has not arrived
// within a few seconds is dropped. What the listener holds of a peer is close-on-exec. The bounds
// are generous; a trickling peer alone would hold a listener for minutes.
TEST(SingleInstance, ATricklingPeerHoldsUpNeitherStartsNorTheEnd) {
  Folders folders;
  Handoffs handoffs;
  auto first = serving(folders, handoffs);
  ASSERT_TRUE(first.listener) << first.error;
  const fs::path socket = socket_in(folders.runtime);

  auto trickling = std::make_unique<TricklingPeer>(socket);
  ASSERT_TRUE(trickling->connected());
  const auto before = parloom::testing::inheritable_descriptors();
  InstanceClaim second;
  EXPECT_TRUE(done_within(
      20s, [&] { second = folders.claim_here({.argv = {"parloom", "a.pdf"}, .cwd = "/"}); },
      [&] { trickling.reset(); }));
  EXPECT_TRUE(second.handed_off) << second.error;
  EXPECT_EQ(parloom::testing::inheritable_descriptors(), before);
  if (trickling) {
    EXPECT_TRUE(trickling->dropped_within(20s));
  }
  const auto received = handoffs.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().argv, (std::vector<std::string>{"parloom", "a.pdf"}));

  // The end does not wait for a peer that is still sending.
  auto at_the_end = std::make_unique<TricklingPeer>(socket);
  ASSERT_TRUE(at_the_end->connected());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(done_within(10s, [&] { first.listener->stop_serving(); }, [&] { at_the_end.reset(); }));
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
