/*
 * Checks what happens to the arguments of a launch: paths are accepted or skipped with a reason,
 * and --push-shared-text hands a temporary file's text to a route. The launch fixture builds real
 * files, links, a folder and a fifo in a temporary home, then reads the outcome from a recording
 * app handle, the startup files in the shared state and a route recorder. Shared text is read on a
 * worker thread during a launch, so those tests wait on the recorder before they compare. A second
 * fixture calls the reading, removing and pushing functions directly, without a launch.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/stat.h>

#include "app/lib.h"
#include "app/state.h"
#include "capture/capture.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/startup_files.h"
#include "support/temp_home.h"

namespace parloom::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;
using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

// What the shared-text route was asked to do, as the worker thread reports it.
class RouteRecorder {
 public:
  // Both callbacks capture this recorder by pointer, so it has to outlive every use of the route
  // it returns.
  SharedTextRoute route() {
    return {.push = [this](core::AppHandle&, SharedText shared) { record("push " + shared.text); },
            .report_failure = [this](core::AppHandle&, std::string_view label, std::string_view name,
                                     std::string_view error) {
              record("report " + std::string(label) + " | " + std::string(name) + " | " +
                     std::string(error));
            }};
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so a call recorded before the wait began is
    // not missed. After 30 seconds with nothing recorded the result is nullopt, which fails the
    // comparison instead of blocking the test run.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !seen_.empty(); });
    return seen_.empty() ? std::nullopt : std::optional(seen_.front());
  }
  Strings seen() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, since the worker may append while the test is still
    // comparing.
    return seen_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  Strings seen_;
};

class LaunchArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR moves the temporary folder into the test's home, so a file written to tmp/ there
    // counts as lying in a temporary folder.
    env_.set("TMPDIR", temp_.string());
    fs::create_directories(temp_);
    fs::create_directories(folder_);
    home_.write("Bericht.pdf", "%PDF");
    // One link leads to a real file and the other to nothing: the first is accepted as its target,
    // the second is reported as not existing.
    fs::create_symlink(file_, home_.path() / "link.pdf");
    fs::create_symlink(home_.path() / "nowhere", dangling_);
    // A fifo exists but is not a regular file. Opening one for reading normally blocks until a
    // writer appears, so it must be recognised by its type.
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  // A launch started in `dir`, which is not the test's own working folder.
  void launch(Strings args, const fs::path& dir) {
    // The program's own name goes first, as in a real argv, so that launch({}) still passes one
    // element and the arguments start at index 1.
    args.insert(args.begin(), "/usr/bin/parloom");
    accept_startup_argv(lib::intake({app_, *state_}), {.argv = args, .dir = dir}, recorder_.route());
  }
  void launch(Strings args) { launch(std::move(args), home_.path()); }
  std::vector<json> event_payloads(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : app_.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // The home is declared before the paths because members are initialised in declaration order and
  // every path below is built from it.
  TempHome home_;
  ScopedEnv env_;
  fs::path temp_ = home_.path() / "tmp";
  fs::path file_ = home_.path() / "Bericht.pdf";
  fs::path folder_ = home_.path() / "Ordner";
  fs::path dangling_ = home_.path() / "dangling.pdf";
  fs::path fifo_ = home_.path() / "pipe";
  fs::path missing_ = home_.path() / "missing.pdf";
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
  RouteRecorder recorder_;
};

TEST_F(LaunchArguments, EachArgumentIsAcceptedOrSkippedWithItsReason) {
  const std::string file = file_.string();
  // A name that is not valid UTF-8 reads as text like another file's name.
  const std::string not_text = home_.write("r\xe4port.md", "mine").string();
  const std::string reads_the_same = home_.write("r\xef\xbf\xbdport.md", "another file").string();
  const std::string link_to_it = (home_.path() / "to-report.md").string();
  // The link's own name is valid text but its target's is not. The expected reason shows that the
  // resolved path has to be text as well.
  fs::create_symlink(not_text, link_to_it);
  struct Row {
    const char* name;
    Strings args;
    Strings accepted;
    json skipped;  // the payload of "capture-args-skipped"
  };
  // Accepted paths are the resolved ones and repeats are kept: the trimmed path and link.pdf both
  // give Bericht.pdf, so it is listed twice. Skipped inputs keep the spelling they were given, so
  // "  " is reported with its blanks and "Ordner" without the launch's folder in front.
  const Row rows[] = {
      {"mixed", {"  ", missing_.string(), folder_.string(), file},
       {file},
       json::array({{{"input", "  "}, {"reason", "Leerer Pfad"}},
                    {{"input", missing_.string()}, {"reason", "Pfad existiert nicht"}},
                    {{"input", folder_.string()}, {"reason", "Verzeichnisse werden nicht als Quelle akzeptiert"}}})},
      {"trimmed, linked and special", {" \t" + file + " ", (home_.path() / "link.pdf").string(),
                                        dangling_.string(), fifo_.string(), ""},
       {file, file},
       json::array({{{"input", dangling_.string()}, {"reason", "Pfad existiert nicht"}},
                    {{"input", fifo_.string()}, {"reason", "Kein regulaeres File"}},
                    {{"input", ""}, {"reason", "Leerer Pfad"}}})},
      {"the flag after a path is a path", {file, "--push-shared-text"},
       {file},
       json::array({{{"input", "--push-shared-text"}, {"reason", "Pfad existiert nicht"}}})},
      {"names that are not text", {not_text, link_to_it, reads_the_same},
       {reads_the_same},
       json::array({{{"input", not_text}, {"reason", "Pfad ist kein gültiges UTF-8"}},
                    {{"input", link_to_it}, {"reason", "Pfad ist kein gültiges UTF-8"}}})},
      {"only skipped", {missing_.string()}, {},
       json::array({{{"input", missing_.string()}, {"reason", "Pfad existiert nicht"}}})},
      // Reported as given, checked in the launch's folder.
      {"relative to the launch's folder", {" Bericht.pdf", "./link.pdf", "Ordner/../Bericht.pdf", "Ordner", "missing.pdf"},
       {file, file, file},
       json::array({{{"input", "Ordner"}, {"reason", "Verzeichnisse werden nicht als Quelle akzeptiert"}},
                    {{"input", "missing.pdf"}, {"reason", "Pfad existiert nicht"}}})},
  };
  for (const auto& row : rows) {
    // A new handle per row makes calls() start empty. The state is shared by all rows, and taking
    // the startup files below leaves none for the next row.
    parloom::testing::RecordingAppHandle app;
    const auto input = accept_capture_args(lib::intake({app, *state_}), row.args, home_.path());
    EXPECT_EQ(input.accepted, row.accepted) << row.name;
    EXPECT_EQ(json(to_json(input.skipped)), row.skipped) << row.name;
    EXPECT_EQ(parloom::testing::paths_of(state_->startup_files->take()), row.accepted) << row.name;
    // The main window first, then the files, then the report of what was rejected.
    Calls calls{"build main", "focus main"};
    // With nothing accepted there is no "files-received" event, but the window is still built and
    // focused so that the skipped paths can be shown.
    if (!row.accepted.empty()) calls.push_back("emit files-received");
    calls.push_back("emit capture-args-skipped");
    EXPECT_EQ(app.calls(), calls) << row.name;
    // The payload has to match the returned list, so the window and the caller learn of the same
    // rejections.
    EXPECT_EQ(app.events().back().payload, row.skipped) << row.name;
  }
}

TEST_F(LaunchArguments, NoArgumentsDoNothingAtAll) {
  launch({});
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty());
}

TEST_F(LaunchArguments, SharedTextFlagAloneChecksNoPath) {
  // The flag has no path after it, so the route is not called and the flag itself is not reported
  // as a missing file.
  launch({"--push-shared-text"});
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(LaunchArguments, SharedTextFlagHandsItsPathOnAndIgnoresTheRest) {
  const auto shared = temp_ / "parloom-share.Ab12Cd";
  home_.write("tmp/parloom-share.Ab12Cd", "Geteilter Absatz\n");
  // The third argument is a file that would be accepted in a normal launch. After the flag only
  // the next argument counts, which is why neither an event nor a startup file appears below.
  launch({"--push-shared-text", shared.string(), file_.string()});
  EXPECT_EQ(recorder_.wait(), "push Geteilter Absatz\n");
  // The push removes it, once the text is kept elsewhere.
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty());
}

TEST_F(LaunchArguments, ARelativeSharedTextPathCountsFromTheLaunchsFolder) {
  const auto shared = home_.write("tmp/parloom-share.Ab12Cd", "Absatz");
  // The launch's folder is temp_ here, so the bare name resolves to the file written above.
  launch({"--push-shared-text", "parloom-share.Ab12Cd"}, temp_);
  EXPECT_EQ(recorder_.wait(), "push Absatz");
  EXPECT_TRUE(fs::exists(shared));
}

TEST_F(LaunchArguments, SharedTextWithoutARouteStaysWhereItIs) {
  const auto shared = home_.write("tmp/parloom-share.Ab12Cd", "Text");
  // The empty braces give a route without callbacks. The file must then survive, because nobody
  // has taken its text.
  accept_startup_argv(lib::intake({app_, *state_}),
                      {.argv = {"parloom", "--push-shared-text", shared.string()}, .dir = home_.path()}, {});
  EXPECT_EQ(parloom::testing::read_file(shared), "Text");
}

TEST(LaunchPath, OnlyRelativePathsJoinTheLaunchsFolder) {
  const fs::path dir = "/home/anna/proj";
  struct Row {
    const char* argument;
    fs::path launch_dir;
    std::optional<fs::path> named;
  };
  const Row rows[] = {
      {"notes.md", dir, dir / "notes.md"},
      {"../Bericht v2.pdf", dir, dir / "../Bericht v2.pdf"},
      {"/tmp/a.pdf", dir, "/tmp/a.pdf"},
      {"/tmp/a.pdf", "", "/tmp/a.pdf"},
      {"parloom://push?path=/tmp/a.pdf", dir, "parloom://push?path=/tmp/a.pdf"},
      // Without a folder to count from a relative path names nothing, least of all a file in
      // the running instance's own folder.
      {"notes.md", "", std::nullopt},
      {"notes.md", "proj", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(launch_path(row.argument, row.launch_dir), row.named) << row.argument << " in " << row.launch_dir;
  }
}

class SharedText : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TMPDIR", temp_.string());
    fs::create_directories(temp_);
  }
  fs::path temp_file(const std::string& name, const std::string& content) {
    return home_.write("tmp/" + name, content);
  }

  TempHome home_;
  ScopedEnv env_;
  fs::path temp_ = home_.path() / "tmp";
};

// The file stays until the push has kept its text; a file that took its name since is not the
// one read, and stays.
TEST_F(SharedText, TheServicesFileIsReadWholeAndRemovedOnlyOnceAsked) {
  // The text comes back byte for byte, trailing newlines included, and an empty file is a
  // successful read of empty text and not an error.
  for (const std::string content : {"Hallo ✓\n\n", ""}) {
    const auto path = temp_file("parloom-share.x1y2z3", content);
    const auto shared = read_shared_text(path);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->text, content);
    EXPECT_EQ(parloom::testing::read_file(path), content);
    remove_shared_text_file(*shared);
    EXPECT_FALSE(fs::exists(path));
  }
  const auto path = temp_file("parloom-share.x1y2z3", "erster");
  const auto shared = read_shared_text(path);
  ASSERT_TRUE(shared);
  // Kept under another name, the first one's number cannot go to the second.
  fs::rename(path, temp_ / "erster");
  // The first file still exists under its new name, so its inode number cannot be reused and the
  // two files stay distinguishable. Removal by path alone would delete "zweiter" here.
  temp_file("parloom-share.x1y2z3", "zweiter");
  remove_shared_text_file(*shared);
  EXPECT_EQ(parloom::testing::read_file(path), "zweiter");
}

TEST_F(SharedText, AnythingElseIsReportedAndLeftAlone) {
  const auto target = temp_file("notes.txt", "private");
  fs::create_symlink(target, temp_ / "parloom-share.link");
  fs::create_directory(temp_ / "parloom-share.dir");
  ASSERT_EQ(::mkfifo((temp_ / "parloom-share.fifo").c_str(), 0600), 0);
  // A null reason means that only the common start of the message is checked. The link points to a
  // readable file inside the temporary folder, so it can only be refused for being a link or for
  // its target.
  const std::pair<fs::path, const char*> cases[] = {
      {temp_file("parloom-share.bad", "ok \xff\xfe broken"), "stream did not contain valid UTF-8"},
      {temp_ / "parloom-share.missing", "No such file or directory"},
      {temp_ / "parloom-share.link", nullptr},
      {temp_ / "parloom-share.dir", nullptr},
      {temp_ / "parloom-share.fifo", nullptr},
      {target, nullptr},                                                   // not the service's name
      {home_.write("elsewhere/parloom-share.abc", "x"), nullptr},          // not in a temporary folder
  };
  for (const auto& [path, reason] : cases) {
    // symlink_status looks at the entry itself where a plain exists would follow the link, so a
    // removed link is noticed even though its target remains.
    const bool existed = fs::exists(fs::symlink_status(path));
    const auto text = read_shared_text(path);
    ASSERT_FALSE(text) << path;
    EXPECT_TRUE(text.error().starts_with("Temp-Datei nicht lesbar: ")) << text.error();
    if (reason != nullptr) {
      EXPECT_EQ(text.error(), std::string("Temp-Datei nicht lesbar: ") + reason);
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed) << path;
  }
  EXPECT_EQ(parloom::testing::read_file(target), "private");
}

TEST_F(SharedText, OutcomesGoToTheRoute) {
  parloom::testing::RecordingAppHandle app;
  RouteRecorder recorder;
  push_shared_text_file(app, temp_file("parloom-share.a", ""), recorder.route());
  push_shared_text_file(app, temp_ / "parloom-share.gone", recorder.route());
  // The recorder is read without waiting, so push_shared_text_file has to call the route before it
  // returns. An empty text is still pushed, and the missing file becomes a report with its label,
  // name and error.
  EXPECT_EQ(recorder.seen(),
            (Strings{"push ", "report shared-text-read | Geteilter Text | Temp-Datei nicht lesbar: No "
                              "such file or directory"}));
}

}  // namespace
}  // namespace parloom::capture
