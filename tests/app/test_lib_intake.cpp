#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>

#include "app/lib.h"
#include "app/state.h"
#include "capture/history.h"
#include "support/commands.h"
#include "support/not_a_file.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/startup_files.h"
#include "support/temp_home.h"

namespace parloom::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;
using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

TEST(PercentDecode, DecodesPairsAndKeepsEverythingElse) {
  // A plus sign becomes a space, and a percent sign without two hex digits stays as it is: in
  // "%%41" the first one is kept and %41 then gives A. The lone byte from %FF is not valid UTF-8
  // and turns into U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"Hallo+Welt%21", "Hallo Welt!"},
      {"%C3%A4", "ä"},
      {"%c3%a4", "ä"},
      {"ends%4", "ends%4"},
      {"ends%", "ends%"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%2Fb%3Dc", "a/b=c"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

class DeepLinks : public ::testing::Test {
 protected:
  // Handles the link on the calling thread, so its effects are recorded by the time this returns.
  void open(std::string_view link) { handle_deep_link({app_, *state_}, link); }
  Strings asked() const {
    Strings questions;
    for (const auto& e : app_.events()) {
      if (e.name == "deep-link-ask") questions.push_back(e.payload.at("question"));
    }
    return questions;
  }

  TempHome home_;
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
};

TEST_F(DeepLinks, AskOpensTheOverlayWithTheTrimmedQuestion) {
  // The last of several q values wins, empty pairs are skipped, and '#' stays part of the value
  // instead of starting a fragment. Slashes after "ask" are ignored, but a further path part or a
  // capital letter makes it another, unknown action. A question that is blank after trimming opens
  // nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"parloom://ask?q=Hallo+Welt%21", "Hallo Welt!"},
      {"parloom://ask?q=a&q=b", "b"},
      {"parloom://ask///?q=x", "x"},
      {"parloom://ask?q=%20%20Frage%20", "Frage"},
      {"parloom://ask?&&q=mit#Raute", "mit#Raute"},
      {"parloom://ask?q=%20%20", std::nullopt},
      {"parloom://ask", std::nullopt},
      {"parloom://ask?x=1", std::nullopt},
      {"parloom://Ask?q=x", std::nullopt},
      {"parloom://ask/more?q=x", std::nullopt},
      {"parloom://?q=x", std::nullopt},
      {"parloom://", std::nullopt},
      {"other://ask?q=x", std::nullopt},
  };
  for (const auto& [link, question] : cases) {
    parloom::testing::RecordingAppHandle app;
    handle_deep_link({app, *state_}, link);
    if (question) {
      // The exact list also fixes the order: the overlay is built before the event meant for it is
      // emitted.
      EXPECT_EQ(app.calls(), (Calls{"build overlay", "emit deep-link-ask"})) << link;
      EXPECT_EQ(app.events().back().payload, (json{{"question", *question}})) << link;
    } else {
      EXPECT_TRUE(app.calls().empty()) << link;
    }
  }
}

TEST_F(DeepLinks, PushHandsOneExistingFileToTheMainWindow) {
  const auto file = home_.write("Akte/Bericht.pdf", "%PDF");
  // This name holds U+FFFD, which is what the byte E4 becomes when decoded as text. A push that
  // trusted the decoded text would hand over this file instead of the one the link names.
  home_.write("Akte/Bericht\xef\xbf\xbd.pdf", "another file");
  // The file with the raw byte exists too, so the refusal below cannot be explained by a missing
  // file.
  home_.write("Akte/Bericht\xe4.pdf", "%PDF");
  // The expected path is that of the target, so a pushed link must be resolved before it reaches
  // the startup list.
  fs::create_symlink(file, home_.path() / "link.pdf");
  fs::create_directory(home_.path() / "Ordner");
  // With its slashes written as %2F the path exists only after decoding, so decoding has to come
  // before the file check.
  const std::string encoded = std::regex_replace(file.string(), std::regex("/"), "%2F");
  const std::pair<std::string, bool> cases[] = {
      {"parloom://push?path=" + encoded, true},
      {"parloom://push?path=" + (home_.path() / "link.pdf").string(), true},
      {"parloom://push/?path=+" + file.string() + "+", true},
      {"parloom://push?path=" + (home_.path() / "Ordner").string(), false},
      {"parloom://push?path=" + (home_.path() / "missing.pdf").string(), false},
      {"parloom://push?path=", false},
      // Not valid UTF-8: as text it reads like another file's name.
      {"parloom://push?path=" + (home_.path() / "Akte").string() + "/Bericht%E4.pdf", false},
      {"parloom://push", false},
  };
  // All cases share state_, and each one takes the list at its end, so no file is carried over
  // into the next case.
  for (const auto& [link, pushed] : cases) {
    parloom::testing::RecordingAppHandle app;
    handle_deep_link({app, *state_}, link);
    if (pushed) {
      EXPECT_EQ(app.calls(), (Calls{"build main", "focus main", "emit files-received"})) << link;
      // A link's file waits for the user's click.
      EXPECT_EQ(state_->startup_files->take(),
                (std::vector<capture::StartupFile>{{.path = file.string(), .from_link = true}}))
          << link;
    } else {
      EXPECT_TRUE(app.calls().empty()) << link;
      EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty()) << link;
    }
  }
}

TEST_F(DeepLinks, DispatchWaitsForTheUiThread) {
  // The join makes sure the dispatch has returned before the calls are checked; an empty list then
  // shows that the other thread only queued the work.
  std::thread([&] { dispatch_deep_link({app_, *state_}, "parloom://ask?q=x"); }).join();
  EXPECT_TRUE(app_.calls().empty());
  app_.run_ui_queue();
  EXPECT_EQ(asked(), Strings{"x"});
}

TEST(TakeStartupFiles, TakesTheWholeListOnceAndSaysWhichFilesALinkHandedOver) {
  parloom::testing::CommandHarness harness;
  // "/a" is added again further down: the list keeps duplicates and the order of arrival, and does
  // not merge them.
  harness.state->startup_files->append({"/a", "/b"});
  harness.state->startup_files->append_files({{.path = "/c", .from_link = true}});
  harness.state->startup_files->append({"/a"});
  harness.state->startup_files->append_files({{.path = "/d", .confirm = true, .gbrain = "team"}});
  // from_link is written for each file, while confirm and gbrain appear only for the entry that
  // sets them.
  EXPECT_EQ(harness.call("take_startup_files").value(), (json{{{"path", "/a"}, {"from_link", false}},
                                                              {{"path", "/b"}, {"from_link", false}},
                                                              {{"path", "/c"}, {"from_link", true}},
                                                              {{"path", "/a"}, {"from_link", false}},
                                                              {{"confirm", true}, {"from_link", false}, {"gbrain", "team"}, {"path", "/d"}}}));
  // An empty list is answered as an empty array, not as null.
  EXPECT_EQ(harness.call("take_startup_files").value(), json::array());
}

TEST(LocalFilePath, OnlyFileUrlsOfThisMachine) {
  // In a path a plus sign stays a plus sign, unlike in a link's query. Query and fragment are cut
  // off, and the scheme may be in capitals. %FF stays the raw byte, because a file name need not
  // be valid UTF-8. Apart from an empty host only localhost counts as this machine.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"file:///Users/anna/Bericht%20v2.pdf", "/Users/anna/Bericht v2.pdf"},
      {"file://localhost/tmp/a+b.txt", "/tmp/a+b.txt"},
      {"FILE:///tmp/x?query#part", "/tmp/x"},
      {"file:///tmp/%FF", fs::path("/tmp/\xFF")},
      {"file://server/share/a.pdf", std::nullopt},
      {"parloom://push?path=/tmp/a", std::nullopt},
      {"https://example.com/a.pdf", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(local_file_path(url), path) << url;
}

class InboxCopy : public ::testing::Test {
 protected:
  // Sources lie in a folder of their own, so their names can collide only with what the inbox
  // already holds.
  fs::path source(const std::string& name, const std::string& content = "Inhalt") {
    return home_.write("Quelle/" + name, content);
  }
  Strings inbox_names() const {
    Strings names;
    // Iterating a missing folder throws, so a test must create the inbox first. The order of
    // entries is unspecified, which is why the names are sorted.
    for (const auto& e : fs::directory_iterator(inbox_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempHome home_;
  fs::path inbox_ = home_.path() / "Parloom Inbox";
};

TEST_F(InboxCopy, CollidingNamesTakeTheFirstFreeCounter) {
  fs::create_directories(inbox_);
  home_.write("Parloom Inbox/Bericht.pdf", "alt");
  home_.write("Parloom Inbox/Bericht (1).pdf", "alt");
  // The rows run in order against one inbox, so a repeated name meets the copy made by the row
  // above. The counter goes before the last extension only, giving "a.tar (1).gz", and a leading
  // dot does not start an extension, giving ".env (1)".
  const std::pair<std::string, std::string> cases[] = {
      {"Bericht.pdf", "Bericht (2).pdf"},
      {"Notizen", "Notizen"},
      {"Notizen", "Notizen (1)"},
      {"a.tar.gz", "a.tar.gz"},
      {"a.tar.gz", "a.tar (1).gz"},
      {".env", ".env"},
      {".env", ".env (1)"},
  };
  for (const auto& [name, expected] : cases) {
    // The content carries the source's name, so reading the copy back shows that the right file
    // landed under the expected name.
    const auto copied = copy_into_inbox(inbox_, source(name, "neu " + name));
    ASSERT_TRUE(copied) << copied.error().error;
    EXPECT_EQ(*copied, inbox_ / expected);
    EXPECT_EQ(parloom::testing::read_file(*copied), "neu " + name);
  }
  // The file that held the name first must be untouched: a collision never overwrites.
  EXPECT_EQ(parloom::testing::read_file(inbox_ / "Bericht.pdf"), "alt");
  // Nothing half-written is left behind.
  for (const auto& name : inbox_names()) EXPECT_FALSE(name.starts_with(".parloom-copy-")) << name;
}

TEST_F(InboxCopy, PastTheBoundTheTimeTellsCopiesApart) {
  fs::create_directories(inbox_);
  home_.write("Parloom Inbox/Bericht.pdf", "");
  // Takes every counter from 1 to 1000 besides the plain name, so that no counted name within the
  // bound is free.
  for (int n = 1; n <= 1000; ++n) home_.write("Parloom Inbox/Bericht (" + std::to_string(n) + ").pdf", "");
  const auto copied = copy_into_inbox(inbox_, source("Bericht.pdf"));
  ASSERT_TRUE(copied) << copied.error().error;
  // The digits after "1001-" depend on the clock, so only the shape of the name can be checked.
  EXPECT_TRUE(std::regex_match(copied->filename().string(), std::regex(R"(Bericht \(1001-\d+\)\.pdf)")))
      << *copied;
}

// A volume may show every file as 0777: the copy keeps the source's bits but group and other write.
TEST_F(InboxCopy, TheCopyKeepsTheSourcesBitsWithoutGroupAndOtherWrite) {
  fs::create_directories(inbox_);
  // In octal, 0777 becomes 0755, 0620 becomes 0600 and 0400 stays 0400. The last row also shows
  // that a source without write permission can be copied, although its copy ends up read-only.
  const std::pair<fs::perms, fs::perms> cases[] = {
      {fs::perms::all, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write,
       fs::perms::owner_read | fs::perms::owner_write},
      {fs::perms::owner_read, fs::perms::owner_read},
  };
  int n = 0;
  for (const auto& [given, kept] : cases) {
    // The running number gives each case its own source, so the permissions set for one case do
    // not hinder the next.
    const auto src = source("Datei" + std::to_string(n++) + ".txt");
    fs::permissions(src, given);
    const auto copied = copy_into_inbox(inbox_, src);
    ASSERT_TRUE(copied) << copied.error().error;
    EXPECT_EQ(fs::status(*copied).permissions(), kept) << *copied;
  }
}

// A FIFO would hold the copy for ever, /dev/zero would fill the disk.
TEST_F(InboxCopy, ASourceThatIsNoFileFailsAtOnceAndLeavesNothing) {
  fs::create_directories(inbox_);
  const fs::path src = home_.path() / "Quelle/Bericht.pdf";
  for (const auto kind : parloom::testing::every_kind_of_non_file()) {
    parloom::testing::place_at(src, kind);
    // The copy runs in a child process, because one that blocked on a FIFO would otherwise hold up
    // the whole test run. The empty inbox is part of the answer: a temporary copy left behind
    // would fail it too.
    EXPECT_TRUE(parloom::testing::answers_in_a_child([&] {
      const auto copied = copy_into_inbox(inbox_, src);
      return !copied && copied.error().error == std::strerror(EINVAL) && inbox_names().empty();
    })) << parloom::testing::name_of(kind);
  }
}

TEST_F(InboxCopy, AFailedCopyNamesSourceDestinationAndError) {
  // A plain file in the folder's place makes each path below it fail with ENOTDIR, whose text is
  // expected further down.
  home_.write("Parloom Inbox", "a file where the folder should be");
  const auto src = source("Bericht.pdf");
  const auto copied = copy_into_inbox(inbox_, src);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().source, src.string());
  // The error names the destination that was tried, although nothing could be created there.
  EXPECT_EQ(copied.error().destination, (inbox_ / "Bericht.pdf").string());
  EXPECT_EQ(copied.error().error, "Not a directory");
}

class OpenRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_NOTIFY_LOG", log_.string());
  }
  // Runs the request on the test's own thread, so copies and window calls are complete on return;
  // only the notification log has to be waited for.
  void request(const Strings& urls) { handle_open_request({app_, *state_}, urls); }
  // Here count is the total since the test began, because the log keeps the lines of earlier
  // requests.
  std::vector<json> notifications(std::size_t count) const {
    return parloom::testing::wait_for_json_lines(log_, count);
  }
  // Nothing is percent-encoded here, so paths passed in must not contain characters such as '%',
  // '?' or '#'.
  std::string url(const fs::path& path) const { return "file://" + path.string(); }

  TempHome home_;
  ScopedEnv env_;
  fs::path log_ = home_.path() / "notifications.jsonl";
  fs::path inbox_ = home_.path() / "Parloom Inbox";
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
};

TEST_F(OpenRequest, FilesAreCopiedAndMainShownWhateverTheUrls) {
  const auto a = home_.write("eins/Bericht.pdf", "eins");
  const auto b = home_.write("zwei/Bericht.pdf", "zwei");
  fs::create_directory(home_.path() / "Ordner");
  // The first and last URL name different files with the same name, so the second copy must get a
  // counter. The link, the folder, the missing file and the web address between them must not stop
  // the request.
  request({url(a), "parloom://ask?q=x", url(home_.path() / "Ordner"), url(home_.path() / "fehlt.pdf"),
           "https://example.com/x.pdf", url(b)});
  EXPECT_EQ(parloom::testing::read_file(inbox_ / "Bericht.pdf"), "eins");
  EXPECT_EQ(parloom::testing::read_file(inbox_ / "Bericht (1).pdf"), "zwei");
  EXPECT_TRUE(fs::is_directory(inbox_ / "Importiert"));
  EXPECT_EQ(app_.calls(), (Calls{"build main", "focus main"}));

  // Even a request without a file brings up the main window. It exists by now, so it is shown and
  // unminimized instead of built, and the recorded list continues from the first request.
  request({"parloom://ask?q=x"});
  EXPECT_EQ(app_.calls(), (Calls{"build main", "focus main", "show main", "unminimize main", "focus main"}));
}

TEST_F(OpenRequest, FailuresAreNotifiedOnePerFileOrOnceWithoutAnInbox) {
  home_.write("Parloom Inbox", "not a folder");
  const auto a = home_.write("a/Bericht.pdf", "x");
  request({url(a)});
  auto lines = notifications(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (json{{"title", "Parloom"},
                            {"body", "Datei „Bericht.pdf\" konnte nicht in die Inbox kopiert werden (Not a directory)"},
                            {"sound", "Glass"}}));
  // The failure is also kept in the history, with the source's path and the bare error, so it can
  // be found after the notification is gone.
  const auto records = history::get_history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "failed");
  EXPECT_EQ(records[0]["method"], "odoc");
  EXPECT_EQ(records[0]["name"], "Bericht.pdf");
  EXPECT_EQ(records[0]["file"], a.string());
  EXPECT_EQ(records[0]["error"], "Not a directory");
  EXPECT_EQ(records[0]["gbrain"], "");

  // Without a home folder the history is relative to the working folder: here the same file.
  const auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so the old one is put back once the history
  // has been read.
  fs::current_path(home_.path());
  env_.unset("HOME");
  // The link is left out of the report, and the three file URLs are named by their last part, with
  // "/" for the root. The missing file is listed like the others, as no inbox path can be derived
  // for it either.
  request({url(a), "parloom://ask?q=x", url(home_.path() / "fehlt.md"), "file:///"});
  lines = notifications(2);
  // One line comes from the first request and one from this request, although three files failed
  // in it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["body"],
            "Bericht.pdf, fehlt.md, / konnte(n) nicht in die Inbox uebernommen werden: Home-Verzeichnis "
            "nicht ermittelbar ($HOME / %USERPROFILE% fehlt) -- Inbox-Pfad kann nicht abgeleitet werden");
  // A failed request still ends by bringing the main window to the front.
  EXPECT_EQ(app_.calls().back(), "focus main");
  const auto unavailable = history::get_history();
  fs::current_path(cwd);
  // The newest record comes first, so index 0 belongs to this request and index 1 to the earlier
  // one.
  ASSERT_EQ(unavailable.size(), 2u) << "one record for the whole request";
  EXPECT_EQ(unavailable[0]["method"], "odoc");
  EXPECT_EQ(unavailable[0]["status"], "failed");
  EXPECT_NE(unavailable[0]["error"].get<std::string>().find("Home-Verzeichnis nicht ermittelbar"),
            std::string::npos);
}

TEST_F(OpenRequest, RequestsRunOffTheUiThreadInTheirOrder) {
  const auto first = home_.write("1/Notiz.md", "first");
  const auto second = home_.write("2/Notiz.md", "second");
  // Both sources share a name, which makes the order visible: the request handled first gets the
  // plain name, the next one the counter.
  open_request({app_, *state_}, {url(first)});
  open_request({app_, *state_}, {url(second)});
  // The window work of the two requests may arrive together or one by one, so the loop counts what
  // the queue has run. The copies are read only after both have reported.
  for (int shown = 0; shown < 2;) {
    ASSERT_TRUE(app_.wait_for_ui_work(std::chrono::seconds(30)));
    shown += static_cast<int>(app_.run_ui_queue());
  }
  EXPECT_EQ(parloom::testing::read_file(inbox_ / "Notiz.md"), "first");
  EXPECT_EQ(parloom::testing::read_file(inbox_ / "Notiz (1).md"), "second");
}

}  // namespace
}  // namespace parloom::lib
