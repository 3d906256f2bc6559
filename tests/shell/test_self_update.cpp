// The self-update service against a release server on 127.0.0.1, with keys made by minisign.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <csignal>
#include <thread>

#include "core/downloads.h"
#include "core/process.h"
#include "core/temp_dir.h"
#include "core/tool_paths.h"
#include "shell/self_update.h"
#include "support/local_server.h"
#include "support/minisign_keys.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::shell {
namespace {

namespace fs = std::filesystem;
using core::ipc::Answer;
using nlohmann::json;
using parloom::testing::base64;
using parloom::testing::read_file;
using parloom::testing::MinisignKey;

// Runs the updater from reading a manifest to swapping files in a temporary install folder, and
// judges it by its answers, its progress events and what lies on disk. Most tests publish a
// manifest and an archive on the local server, let check() take up the offer, then install that
// version and compare the folder with its old or new state. The last ones hand an archive straight
// to install_archive, which skips download and signature. Answers arrive through callbacks, so the
// application object made here has to exist before wait() runs an event loop.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test_self_update";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

TEST(Versions, NumericDottedParts) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"0.72.4", "0.72.3", true},  {"0.73.0", "0.72.30", true}, {"0.72.10", "0.72.9", true},
      {"1.0", "0.99.99", true},    {"0.72.3", "0.72.3", false}, {"0.72.3.0", "0.72.3", false},
      {"0.72.3.1", "0.72.3", true}, {"0.72.2", "0.72.3", false}, {"0.72.x", "0.72.3", false},
      {"", "0.72.3", false},       {"v0.80.0", "0.72.3", false}, {"0..1", "0.0.0", false},
  };
  for (const auto& [offered, running, newer] : cases) {
    EXPECT_EQ(is_newer(offered, running), newer) << offered << " over " << running;
  }
}

// Members are destroyed from the bottom up: the service goes first, while the downloads it was
// given, the server it talks to and the folders it works in still exist. Keep home at the top and
// service at the bottom when adding members.
struct SelfUpdateTest : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv env;
  testing::LocalServer server;
  fs::path install = home.path() / "install";
  fs::path work = home.path() / "tmp";
  // Empty until SetUp has made sure that minisign is there, because making a key needs the
  // program.
  std::optional<MinisignKey> key;
  // Filled by install_update and not cleared between calls, so a test that reads the first or last
  // event should install only once.
  std::vector<json> events;
  core::Downloads downloads;
  std::unique_ptr<SelfUpdate> service;

  // The skip comes first and returns from SetUp, so a machine without minisign runs neither the
  // rest nor the test body. The environment is set before the service is built, and a tools folder
  // from the caller's own environment is dropped.
  void SetUp() override {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    app();
    env.unset("PARLOOM_TOOLS_DIR");
    fs::create_directories(work);
    // Temporary files go to a folder of the test's own, which lets nothing_left_over() demand that
    // it be empty.
    env.set("TMPDIR", work.string());
    key.emplace(home.path() / "keys", "release");
    // The old install has exactly two entries at its top, parloom and resources;
    // nothing_left_over() counts on that number.
    home.write("install/parloom", "old program");
    home.write("install/resources/old.txt", "old resource");
    make_service(key->public_key());
  }

  // Also called within a test to stand for a new start or to change the key or time limit. The new
  // service is built before the assignment destroys the old one, so for a moment both exist.
  void make_service(const std::string& public_key,
                    std::chrono::milliseconds check_limit = std::chrono::seconds(5)) {
    // Offers are measured against version 0.72.3. Background tasks run on detached threads that
    // nobody joins; the tests learn from the reply that the work is done.
    service = std::make_unique<SelfUpdate>(
        UpdateConfig{.endpoint = server.url("/latest.json"),
                     .public_key = public_key,
                     .current_version = "0.72.3",
                     .platform = "linux-x86_64",
                     .install_dir = install,
                     .check_limit = check_limit,
                     .download_stall_limit = std::chrono::seconds(5)},
        downloads, [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  }

  // An artifact as a release carries it: the program and its resources, packed by tar, and the
  // programs beside it that are named.
  std::string artifact(const std::string& program_text, const std::vector<std::string>& companions = {}) {
    const fs::path source = home.path() / "release";
    fs::remove_all(source);
    home.write("release/parloom", program_text);
    home.write("release/resources/new.txt", "new resource");
    // With -C the names are stored relative to the release folder, so parloom and resources/ sit
    // at the top of the archive. A companion such as parloom-guard is appended as one more name
    // beside them.
    std::vector<std::string> argv{"tar", "-czf", (home.path() / "release.tar.gz").string(), "-C", source.string(),
                                  "parloom", "resources"};
    for (const auto& name : companions) {
      home.write("release/" + name, "new " + name);
      argv.push_back(name);
    }
    const fs::path packed = home.path() / "release.tar.gz";
    const auto tar = core::run({.argv = argv});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed tar marks the
    // test as failed and the function carries on.
    EXPECT_TRUE(tar && tar->success());
    return read_file(packed);
  }

  // The signature goes into the manifest as given, so tests that only check may pass any text.
  // Publishing again replaces both answers, which lets one test go through several releases.
  void publish(const std::string& version, const std::string& body, const std::string& signature,
               const std::string& platform = "linux-x86_64") {
    const json manifest = {{"version", version},
                           {"notes", "Neu: alles"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms", {{platform, {{"url", server.url("/parloom.tar.gz")}, {"signature", signature}}}}}};
    server.answer("/latest.json", {200, manifest.dump()});
    server.answer("/parloom.tar.gz", {200, body});
  }

  // Each call overwrites the same signed.tar.gz, so whoever else signs that file must do so before
  // the next call.
  std::string signature_of(const std::string& body) {
    const fs::path file = home.write("signed.tar.gz", body);
    return base64(key->sign(file));
  }

  // `meanwhile`, when given, runs once it says true, polled while the answer is awaited.
  Answer wait(const std::function<void(SelfUpdate::Reply)>& start, const std::function<bool()>& meanwhile = {}) {
    // Stays empty until the reply comes, which tells a missing answer from an answer that is an
    // error.
    std::optional<Answer> got;
    QEventLoop loop;
    start([&](const Answer& answer) {
      got = answer;
      loop.quit();
    });
    QTimer poll;
    if (meanwhile) {
      QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // The poll stops at the first true, so an action inside the callback, such as stopping the
        // downloads, is not repeated 20 ms later.
        if (meanwhile()) poll.stop();
      });
      poll.start(20);
    }
    // The reply may already have come inside start(). The quit() it made then had no running loop
    // to end, and entering the loop now would wait the full 30 seconds for nothing.
    if (!got) {
      QTimer::singleShot(30000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    // Running out of time gives an error answer, so the test fails on its comparison and does not
    // hang.
    return got.value_or(std::unexpected(std::string("no answer")));
  }

  Answer check() {
    return wait([this](SelfUpdate::Reply reply) { service->check(std::move(reply)); });
  }
  Answer install_update(const std::string& version, const std::function<bool()>& meanwhile = {}) {
    return wait(
        [this, version](SelfUpdate::Reply reply) {
          service->download_and_install(version, [this](const json& event) { events.push_back(event); },
                                        std::move(reply));
        },
        meanwhile);
  }

  bool installed_is_old() {
    return read_file(install / "parloom") == "old program" && read_file(install / "resources/old.txt") == "old resource" &&
           !fs::exists(install / "resources/new.txt");
  }
  bool nothing_left_over() {
    // The count covers hidden names too, so a staging folder beside the program would be a third
    // entry. Tests that install companion programs have more than two and count for themselves.
    return std::distance(fs::directory_iterator(install), fs::directory_iterator()) == 2 && fs::is_empty(work);
  }
};

TEST_F(SelfUpdateTest, WhatTheCheckOffers) {
  // Having nothing to offer is a successful answer holding null, not an error.
  publish("0.72.3", "", "");
  EXPECT_EQ(check(), Answer(nullptr)) << "the same version";
  publish("0.72.2", "", "");
  EXPECT_EQ(check(), Answer(nullptr)) << "an older one";
  publish("0.80.0", "", "sig", "darwin-aarch64");
  EXPECT_EQ(check(), Answer(nullptr)) << "a release for another platform only";

  // "sig" is no real signature, yet the release is offered: the check does not verify it, that is
  // left to the install.
  publish("0.80.0", "", "sig");
  EXPECT_EQ(check(), Answer(core::ipc::Value({{"version", "0.80.0"},
                                              {"currentVersion", "0.72.3"},
                                              {"date", "2026-12-01T10:00:00Z"},
                                              {"body", "Neu: alles"},
                                              {"available", true}})));
  // The last request is still the one for the manifest, so the check did not go on to fetch the
  // archive.
  EXPECT_TRUE(server.requests().back().head.starts_with("GET /latest.json HTTP/1.1\r\n"));
}

TEST_F(SelfUpdateTest, AFailedCheckSaysWhy) {
  server.answer("/latest.json", {404, "missing"});
  EXPECT_EQ(check(), Answer(std::unexpected(std::string("update check failed: HTTP 404"))));
  server.answer("/latest.json", {200, "{not json"});
  const auto garbled = check();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("invalid update manifest: ")) << garbled.error();
  server.answer("/latest.json", {200, R"({"version":"0.80.0","platforms":{"linux-x86_64":{"url":"x"}}})"});
  EXPECT_FALSE(check()) << "an entry without its signature";
  // None of the checks above succeeded, so there is no offer to install, although the last
  // manifest named this very version.
  EXPECT_FALSE(install_update("0.80.0")) << "nothing was offered";
}

TEST_F(SelfUpdateTest, AServerThatNeverAnswersRunsOutOfTime) {
  server.answer("/latest.json", {0, ""});
  // 300 ms keeps the test short and lies far below the 30 seconds of wait(), so the error comes
  // from the service's own limit.
  make_service(key->public_key(), std::chrono::milliseconds(300));
  EXPECT_EQ(check(), Answer(std::unexpected(std::string("update check failed: timed out"))));
}

TEST_F(SelfUpdateTest, AGoodUpdateReplacesTheInstallAndReportsItsProgress) {
  const std::string body = artifact("new program " + std::string(300000, 'p'));
  publish("0.80.0", body, signature_of(body));
  ASSERT_TRUE(check());
  const auto installed = install_update("0.80.0");
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(read_file(install / "parloom").substr(0, 11), "new program");
  EXPECT_EQ(read_file(install / "resources/new.txt"), "new resource");
  EXPECT_FALSE(fs::exists(install / "resources/old.txt")) << "the old resources are gone";
  EXPECT_TRUE(nothing_left_over()) << "no staging folder, no old resources, no download";

  // At least Started, one Progress and Finished; the loop below relies on the first and last being
  // the other two kinds.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", body.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  // The chunk lengths are increments, not running totals: added up they give the size of the
  // archive.
  EXPECT_EQ(received, body.size());
}

TEST_F(SelfUpdateTest, AnUnknownLengthStartsWithout) {
  const std::string body = artifact("new program");
  publish("0.80.0", body, signature_of(body));
  // Has to follow publish(), which would otherwise put back the answer that states its length.
  server.answer("/parloom.tar.gz", {200, body, false});
  ASSERT_TRUE(check());
  ASSERT_TRUE(install_update("0.80.0"));
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
}

TEST_F(SelfUpdateTest, AnythingButTheReleaseKeysSignatureLeavesTheInstallAlone) {
  const std::string body = artifact("tampered program");
  const MinisignKey other(home.path() / "keys", "other");
  const fs::path file = home.write("signed.tar.gz", body);
  const std::string good = signature_of(body);
  // The order of the entries matters. Braced lists are evaluated from left to right, so the other
  // key signs the file while it still holds body; the next entry overwrites it with body plus "x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another key's signature", base64(other.sign(file))},
      {"a signature of other bytes", signature_of(body + "x")},
      {"garbage", base64("garbage")},
      {"not base64", "%%%"},
  };
  for (const auto& [what, signature] : cases) {
    publish("0.80.0", body, signature);
    // Each round checks again, so that the service reads the manifest with this round's signature
    // before it installs.
    ASSERT_TRUE(check()) << what;
    EXPECT_EQ(install_update("0.80.0"), Answer(std::unexpected(std::string("update signature verification failed"))))
        << what;
    EXPECT_TRUE(installed_is_old()) << what;
    EXPECT_TRUE(nothing_left_over()) << what;
  }

  make_service("");
  publish("0.80.0", body, good);
  ASSERT_TRUE(check());
  EXPECT_EQ(install_update("0.80.0"), Answer(std::unexpected(std::string("update signature verification failed"))))
      << "a build without a key installs nothing";
  EXPECT_TRUE(installed_is_old());
}

TEST_F(SelfUpdateTest, AnArchiveWithoutTheProgramPutsNothingInPlace) {
  // Packed by hand, since artifact() always includes the program. The signature below is genuine,
  // so the archive passes verification and is refused for its contents.
  home.write("odd/readme.txt", "no program here");
  const fs::path packed = home.path() / "odd.tar.gz";
  ASSERT_TRUE(core::run({.argv = {"tar", "-czf", packed.string(), "-C", (home.path() / "odd").string(), "readme.txt"}}));
  const std::string body = read_file(packed);
  publish("0.80.0", body, signature_of(body));
  ASSERT_TRUE(check());
  const auto installed = install_update("0.80.0");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update archive does not hold parloom and resources/");
  EXPECT_TRUE(installed_is_old());
  EXPECT_TRUE(nothing_left_over());
}

// Quitting while the update is unpacked: the unpacking ends with the application, and neither
// its folder nor the downloaded archive stays behind.
TEST_F(SelfUpdateTest, TheEndOfTheApplicationEndsAnUnpackAndLeavesNothingOfIt) {
  const auto started = home.path() / "tar-started";
  // A tar that opens the archive, writes into its folder and then takes its time.
  const auto tar = home.write("tools/tar", "#!/bin/sh\nexec 3<\"$2\"\n: > \"$4/parloom\"\necho $$ > '" +
                                               started.string() + "'\nwhile :; do /bin/sleep 0.05; done\n");
  fs::permissions(tar, fs::perms::owner_all);
  // This tar is meant for the service. The artifact() call below runs tar by name and needs the
  // real one, as the script never ends.
  env.set(core::tools_dir_variable, tar.parent_path().string());
  const std::string body = artifact("new program");
  publish("0.80.0", body, signature_of(body));
  ASSERT_TRUE(check());
  std::optional<pid_t> unpacking;
  const auto installed = install_update("0.80.0", [&] {
    // The script writes its process id and the newline in one echo; waiting for the newline keeps
    // a half-written number from being read.
    if (!read_file(started).ends_with('\n')) return false;
    unpacking = std::stoi(read_file(started));
    downloads.stop_for_exit();
    return true;
  });
  ASSERT_TRUE(unpacking) << "the archive is never unpacked";
  // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but was
  // not yet reaped still counts as existing, so the updater must also have collected it.
  const bool outlived = ::kill(*unpacking, 0) == 0;
  // The negative id addresses the whole process group, so a script that did survive would not loop
  // on after the tests, nor would its sleep.
  if (outlived) ::kill(-*unpacking, SIGKILL);
  EXPECT_FALSE(outlived) << "the unpacking ends with the application";
  EXPECT_FALSE(installed);
  EXPECT_TRUE(installed_is_old());
  EXPECT_TRUE(nothing_left_over()) << "no staging folder, no download";
}

// A run killed while it unpacked left its folder beside the program: the next start removes it.
TEST_F(SelfUpdateTest, TheStartSweepsWhatAKilledUnpackLeft) {
  home.write("install/.parloom-update-Ab12Cd/parloom", "half");
  home.write("install/.parloom-update-Ab12Cd/resources/new.txt", "half");
  // SetUp built its service before these leftovers existed, so a second one plays the next start.
  // The sweep is done by the time the constructor returns, as nothing is awaited here.
  make_service(key->public_key());
  EXPECT_TRUE(installed_is_old());
  EXPECT_TRUE(nothing_left_over());
}

TEST_F(SelfUpdateTest, AFailedMoveOfTheProgramPutsTheResourcesBack) {
  const std::string body = artifact("new program");
  const fs::path archive = home.write("verified.tar.gz", body);
  // A folder in the program's place cannot be replaced by a file.
  fs::remove(install / "parloom");
  home.write("install/parloom/keep", "x");
  // Called directly and without an event loop: it returns its result once the files are in place
  // or put back.
  const auto installed = install_archive(downloads, archive, install);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("update install failed: ")) << installed.error();
  EXPECT_EQ(read_file(install / "resources/old.txt"), "old resource");
  EXPECT_FALSE(fs::exists(install / "resources/new.txt"));
  // The two entries are the folder now named parloom and the resources; nothing set aside for the
  // swap remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);
}

// The programs beside the program that it starts itself are of its version once an update that
// holds them is in place; one the archive lacks stays, and a failed move puts every one back.
TEST_F(SelfUpdateTest, TheProgramsBesideTheProgramAreReplacedWithItOrPutBack) {
  home.write("install/parloom-guard", "old parloom-guard");
  home.write("install/parloom-plist", "old parloom-plist");
  const fs::path archive = home.write("verified.tar.gz", artifact("new program", {"parloom-guard"}));
  ASSERT_TRUE(install_archive(downloads, archive, install));
  EXPECT_EQ(read_file(install / "parloom"), "new program");
  EXPECT_EQ(read_file(install / "parloom-guard"), "new parloom-guard");
  EXPECT_EQ(read_file(install / "parloom-plist"), "old parloom-plist") << "not in the archive";
  // Four entries: the program, its two companions and resources.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 4) << "nothing set aside is left";

  const fs::path second = home.write("verified.tar.gz", artifact("newer program", {"parloom-guard", "parloom-plist"}));
  // The first update left a regular file here, which must go before a folder of the same name can
  // be made to block the next one.
  fs::remove(install / "parloom");
  home.write("install/parloom/keep", "x");
  const auto installed = install_archive(downloads, second, install);
  ASSERT_FALSE(installed);
  EXPECT_EQ(read_file(install / "parloom-guard"), "new parloom-guard");
  // The second archive does hold parloom-plist, so the old text shows that the failed update did
  // not leave a newer companion behind.
  EXPECT_EQ(read_file(install / "parloom-plist"), "old parloom-plist");
  EXPECT_EQ(read_file(install / "resources/new.txt"), "new resource");
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace parloom::shell
