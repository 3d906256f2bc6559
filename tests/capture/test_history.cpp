#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture/history.h"
#include "capture/pipeline.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/paths.h"
#include "support/commands.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

namespace parloom::history {
namespace {

using nlohmann::json;
using parloom::testing::read_file;
using parloom::testing::TempHome;

const std::string data_dir = "Library/Application Support/de.halvard.parloom";

// A time stamp as long as the ones the history writes now.
std::uint64_t now_ms_like() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct History : ::testing::Test {
  TempHome home;
  std::filesystem::path file() const { return home.path() / data_dir / "history.jsonl"; }
  void write(const std::string& bytes) const { home.write(data_dir + "/history.jsonl", bytes); }
  std::vector<std::uint64_t> listed_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& record : get_history()) ids.push_back(record["id"].get<std::uint64_t>());
    return ids;
  }
};

std::string record_line(const std::string& name, const std::string& extra = "") {
  return R"({"aborted":false,"chars":3,"content":"abc",)" + extra + R"("error":null,"file":"/in/)" +
         name + R"(","gbrain":"","method":"text","name":")" + name +
         R"(","retry":null,"slug":"s","status":"ok","ts":1})";
}

// Every kind of line a history can hold, one per id.
std::string mixed_file() {
  return record_line("zero") + "\n" +                  // 0
         "\n" +                                        // 1 blank
         record_line("two") + "\r\n" +                 // 2 with a carriage return
         "{\"kaputt\": \n" +                           // 3 broken
         "[1,2]\n" +                                   // 4 not an object
         record_line("five", R"("deleted":true,)") + "\n" +  // 5 deleted
         "{\"name\":\"bad \xff byte\"}\n" +            // 6 not UTF-8
         R"({"status":"failed","chars":null,"aborted":true,"name":"seven","retry":{"k":1}})" +
         "\n" +                                        // 7 keys in another writer's order
         record_line("eight");                         // 8 no final line feed
}

TEST_F(History, IdsCountEveryLineAndTheListSkipsWhatIsNotARecord) {
  write(mixed_file());
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{8, 7, 2, 0}));

  struct Case {
    std::uint64_t id;
    std::optional<json> entry;
  };
  const Case cases[] = {
      {0, json::parse(record_line("zero"))},
      {1, std::nullopt},
      {2, json::parse(record_line("two"))},
      {3, std::nullopt},
      {4, json::array({1, 2})},  // returned unchanged, without an id
      {5, json::parse(record_line("five", R"("deleted":true,)"))},
      {6, std::nullopt},
      {8, json::parse(record_line("eight"))},
      {9, std::nullopt},
      {1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto expected = c.entry;
    if (expected && expected->is_object()) (*expected)["id"] = c.id;
    EXPECT_EQ(get_history_entry(c.id), expected);
  }
}

TEST_F(History, ListFormDropsContentAndRetryAndSaysWhetherTheyWereThere) {
  write(mixed_file());
  const auto list = get_history();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(json(list[1]), (json{{"status", "failed"},
                           {"chars", nullptr},
                           {"aborted", true},
                           {"name", "seven"},
                           {"has_content", false},
                           {"has_retry", true},
                           {"id", 7}}));
  json zero = json::parse(record_line("zero"));
  zero.erase("content");
  zero.erase("retry");
  zero["has_content"] = true;
  zero["has_retry"] = false;
  zero["id"] = 0;
  EXPECT_EQ(json(list[3]), zero);
}

// Lines that the quick list reader leaves to the full parse come out the same way.
TEST_F(History, UnusualLinesAreListedAsTheFullParseReadsThem) {
  write(R"({"cont\u0065nt":"x","status":"ok","n":1e3})" "\n"
        "\xEF\xBB\xBF{\"status\":\"ok\",\"retry\":{}}\n"
        R"({"status":"ok","chars":1e999})" "\n"
        R"({"name":"cut \ud83d","ts":99999999999999999999,"id":"x","has_retry":true})" "\n");
  const auto list = get_history();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(json(list[2]), (json{{"status", "ok"}, {"n", 1000.0}, {"has_content", true},
                                 {"has_retry", false}, {"id", 0}}));
  EXPECT_EQ(json(list[1]), (json{{"status", "ok"}, {"has_content", false}, {"has_retry", true}, {"id", 1}}));
  // A lone surrogate reads as the replacement character, an integer out of range as a number, and
  // the list's own keys win over the line's.
  EXPECT_EQ(core::to_json_text(list[0]),
            "{\"name\":\"cut \xEF\xBF\xBD\",\"ts\":1e+20,\"id\":3,\"has_retry\":false,\"has_content\":false}");
  EXPECT_EQ(get_history_entry(2), std::nullopt);
}

// Between two calls the file may grow, be cut short, be rewritten in place or be replaced; the list
// is always the one the file holds at the second call.
TEST_F(History, TheListFollowsTheFileBetweenCalls) {
  const auto lines = [](std::initializer_list<const char*> names) {
    std::string text;
    for (const char* name : names) text += record_line(name) + "\n";
    return text;
  };
  const auto append_raw = [this](const std::string& bytes) {
    std::ofstream(file(), std::ios::binary | std::ios::app) << bytes;
  };
  // Longer than what is compared at the start and the end of a file, with one name in the middle
  // that differs.
  const auto long_history = [](const std::string& middle) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += record_line(i == 100 ? middle : "n" + std::to_string(i)) + "\n";
    return text;
  };
  const std::string one = record_line("one");
  struct Case {
    const char* what;
    std::string before;
    std::function<void()> change;
    std::vector<std::string> listed;  // name#id, newest first
  };
  const Case cases[] = {
      {"grown by an append", lines({"zero", "one"}),
       [] { append({{"event", "pushed"}, {"name", "two"}}, nullptr, ""); },
       {"two#2", "one#1", "zero#0"}},
      {"grown by another writer, finishing a torn last line", record_line("zero") + "\n" + one.substr(0, 20),
       [&] { append_raw(one.substr(20) + "\n\n" + record_line("three") + "\n"); },
       {"three#3", "one#1", "zero#0"}},
      {"grown after lines that are no records", mixed_file(),
       [&] { append_raw("\n" + record_line("nine")); },
       {"nine#9", "eight#8", "seven#7", "two#2", "zero#0"}},
      {"rewritten in place, longer", lines({"zero", "one"}),
       [&] { write(lines({"null", "eins", "zwei"})); },
       {"zwei#2", "eins#1", "null#0"}},
      {"rewritten in place, as long", lines({"zero", "one"}),
       [&] { write(lines({"orez", "eno"})); },
       {"eno#1", "orez#0"}},
      {"cut short", lines({"zero", "one", "two"}),
       [&] { ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(record_line("zero").size() + 1)), 0); },
       {"zero#0"}},
      {"replaced by a file that differs only in the middle", long_history("mitte"),
       [&] {
         const auto other = home.write("replacement.jsonl", long_history("MITTE"));
         std::filesystem::rename(other, file());
       },
       {}},
      {"a record deleted", lines({"zero", "one", "two"}),
       [] { ASSERT_TRUE(delete_history_entry(1)); },
       {"two#2", "zero#0"}},
      {"removed", lines({"zero"}), [&] { std::filesystem::remove(file()); }, {}},
  };
  // The list as the pages get it, which must be the list the whole file gives.
  const auto listed = [] {
    const auto texts = get_history_text();
    ListRecord from_text = ListRecord::array();
    for (const auto text : texts.elements) from_text.push_back(ListRecord::parse(text));
    EXPECT_EQ(from_text, get_history());
    std::vector<std::string> out;
    for (const auto& record : from_text) {
      out.push_back(record["name"].get<std::string>() + "#" + std::to_string(record["id"].get<int>()));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.before);
    const auto before = listed();
    ASSERT_FALSE(before.empty());
    c.change();
    const auto after = listed();
    if (!c.listed.empty() || std::string(c.what) == "removed") {
      EXPECT_EQ(after, c.listed);
    } else {
      ASSERT_EQ(after.size(), 200u);
      EXPECT_EQ(after[99], "MITTE#100");
    }
  }
}

TEST_F(History, RecordTakesEachFieldFromTheEventElseThePreview) {
  const json preview = {{"event", "preview_ready"}, {"name", "vorschau.md"}, {"chars", 40},
                        {"content", "# Vorschau"}, {"method", "markdown"}, {"slug", "vorschau"}};
  struct Case {
    const char* what;
    json event;
    const json* preview;
    json expected;  // the members that differ from `base`
  };
  const json base = {{"aborted", false}, {"chars", nullptr}, {"content", nullptr},
                     {"error", nullptr}, {"file", nullptr},  {"gbrain", "kb"},
                     {"method", nullptr}, {"name", nullptr},  {"retry", nullptr},
                     {"slug", nullptr},  {"status", "skipped"}, {"ts", 7}};
  const Case cases[] = {
      {"pushed without name takes the preview's",
       {{"event", "pushed"}, {"file", "/a.md"}, {"chars", 12}},
       &preview,
       {{"status", "ok"}, {"file", "/a.md"}, {"chars", 12}, {"name", "vorschau.md"},
        {"content", "# Vorschau"}, {"method", "markdown"}, {"slug", "vorschau"}}},
      {"a null name takes the preview's too",
       {{"event", "pushed"}, {"name", nullptr}},
       &preview,
       {{"status", "ok"}, {"name", "vorschau.md"}, {"chars", 40}, {"content", "# Vorschau"},
        {"method", "markdown"}, {"slug", "vorschau"}}},
      {"failed keeps error and retry unchanged",
       {{"event", "failed"}, {"error", "kaputt"}, {"retry", {{"x", json::array({1})}}}, {"extra", 1}},
       nullptr,
       {{"status", "failed"}, {"error", "kaputt"}, {"retry", {{"x", json::array({1})}}}}},
      {"aborted is taken as it is", {{"event", "skipped"}, {"aborted", "ja"}}, nullptr, {{"aborted", "ja"}}},
      {"session_done counts as skipped", {{"event", "session_done"}}, nullptr, json::object()},
      {"no event at all counts as skipped", {{"file", 5}}, nullptr, {{"file", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json expected = base;
    expected.update(c.expected);
    EXPECT_EQ(make_record(c.event, c.preview, "kb", 7), expected);
  }
  EXPECT_EQ(core::to_json_text(make_record({{"event", "pushed"}, {"file", "/a"}}, nullptr, "", 5)),
            R"({"aborted":false,"chars":null,"content":null,"error":null,"file":"/a","gbrain":"",)"
            R"("method":null,"name":null,"retry":null,"slug":null,"status":"ok","ts":5})");
}

TEST_F(History, AppendWritesOneSortedLineAndStartsANewLineAfterATornOne) {
  append({{"event", "pushed"}, {"file", "/a"}}, nullptr, "kb");
  const auto first = read_file(file());
  ASSERT_TRUE(first.ends_with("\n"));
  EXPECT_TRUE(first.starts_with(R"({"aborted":false,"chars":null,)")) << first;
  EXPECT_NE(first.find(R"("gbrain":"kb","method":null)"), std::string::npos) << first;

  write(record_line("torn"));  // a last line without its line feed
  append({{"event", "failed"}, {"file", "/b"}}, nullptr, "");
  const auto bytes = read_file(file());
  const auto lines = core::utf8::split_lines(bytes);
  ASSERT_EQ(lines.size(), 2u) << bytes;
  EXPECT_EQ(lines[0], record_line("torn"));
  EXPECT_EQ(get_history_entry(1)->at("status"), "failed");
}

// A full disk that leaves room for part of a record, or for none of it: the history keeps what it
// held, and the next record, once there is room, takes the next id.
TEST_F(History, AnAppendThatDoesNotFitLeavesNoFragment) {
  struct Case {
    const char* name;
    std::string before;
    std::size_t room;  // bytes the disk still takes
  };
  const Case cases[] = {
      {"no room at all", record_line("zero") + "\n", 0},
      {"room for a part", record_line("zero") + "\n", 100},
      {"after a torn line, room for its line feed only", record_line("zero"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    {
      const parloom::testing::FileSizeLimit full(c.before.size() + c.room);
      append({{"event", "pushed"}, {"file", "/in/big"}, {"content", std::string(4000, 'x')}}, nullptr, "");
    }
    EXPECT_EQ(read_file(file()), c.before);
    append({{"event", "failed"}, {"file", "/in/next"}}, nullptr, "");
    EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{1, 0}));
  }
}

TEST_F(History, DeleteMarksOnlyItsLineAndRefusesWhatIsNoRecord) {
  write(mixed_file());
  struct Case {
    std::uint64_t id;
    std::optional<std::string> error;  // a fragment of it
  };
  const Case cases[] = {
      {1, "parse error"},                         // blank
      {3, "parse error"},                         // broken
      {4, "Verlaufseintrag ist kein Objekt"},
      {6, "invalid string"},                      // not UTF-8: refused for its own line only
      {9, "Verlaufseintrag nicht gefunden"},
      {7, std::nullopt},
      {0, std::nullopt},
      {5, std::nullopt},                          // already deleted: stays deleted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto result = delete_history_entry(c.id);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(*c.error), std::string::npos) << result.error();
    } else {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(get_history_entry(c.id)->at("deleted"), true);
    }
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{8, 2}));

  // The other lines keep their bytes (a carriage return aside); a deleted one is rewritten with
  // its keys sorted.
  const auto lines = core::utf8::split_lines(read_file(file()));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], record_line("two"));
  EXPECT_EQ(lines[3], "{\"kaputt\": ");
  EXPECT_EQ(lines[6], "{\"name\":\"bad \xff byte\"}");
  EXPECT_EQ(lines[7], R"({"aborted":true,"chars":null,"deleted":true,"name":"seven","retry":{"k":1},"status":"failed"})");
  EXPECT_TRUE(read_file(file()).ends_with(record_line("eight") + "\n"));

  // Replaced whole: nothing left beside it, permissions kept.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    entries += entry.path().filename() == "history.jsonl" ? 0u : 1u;
  }
  EXPECT_EQ(entries, 0u);
}

TEST_F(History, AReplacingAppendMarksTheOldLineInTheSameWriteElseAppendsAlone) {
  write(record_line("zero") + "\n" + "[1]\n" + record_line("two"));
  append_replacing({{"event", "pushed"}, {"file", "/in/zero"}, {"name", "new"}}, nullptr, "kb", 0);
  auto lines = core::utf8::split_lines(read_file(file()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(get_history_entry(0)->at("deleted"), true);
  EXPECT_EQ(lines[2], record_line("two")) << "a torn last line gets its line feed";
  EXPECT_EQ(get_history_entry(3)->at("name"), "new");
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{3, 2}));

  // What cannot be marked does not cost the new record.
  for (const std::uint64_t gone : {1u, 9u}) {
    SCOPED_TRACE(gone);
    append_replacing({{"event", "failed"}, {"file", "/in/x"}}, nullptr, "", gone);
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{5, 4, 3, 2}));
}

// A retry's outcome on a disk too full for the rewrite: whatever fits, the push stays in the retry
// queue at most once.
TEST_F(History, AReplacingAppendOnAFullDiskLeavesAtMostOneLiveRecord) {
  const std::string failed = R"({"aborted":false,"error":"x","file":"/in/a","retry":{"k":1},"status":"failed"})";
  const json outcome = {{"event", "pushed"}, {"file", "/in/a"}, {"name", "a"}};
  json marked = make_record(outcome, nullptr, "kb", now_ms_like());
  marked["replaces"] = 0;
  const std::size_t marked_line = core::to_json_text(marked).size() + 1;
  struct Case {
    const char* name;
    std::size_t room;
    std::vector<std::string> listed;  // "id:status"
  };
  const Case cases[] = {
      {"no room", 0, {"0:failed"}},
      {"room for the record alone, not for the rewrite", marked_line, {"1:ok"}},
      {"room for the rewrite", 10000, {"1:ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(failed + "\n");
    {
      const parloom::testing::FileSizeLimit full(failed.size() + 1 + c.room);
      append_replacing(outcome, nullptr, "kb", 0);
    }
    std::vector<std::string> listed;
    for (const auto& record : get_history()) {
      listed.push_back(std::to_string(record["id"].get<std::uint64_t>()) + ":" + record["status"].get<std::string>());
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(count_with_status("failed"), c.listed.front() == "0:failed" ? 1u : 0u);
    EXPECT_EQ(get_history_entry(0)->contains("deleted"), c.listed.front() != "0:failed");
  }
}

// A line that names the record it replaces takes that one out of every reader, also when the
// line itself was deleted since, or is still being written.
TEST_F(History, ARecordThatReplacesAnotherHidesItFromEveryReader) {
  const std::string failed = R"({"error":"x","file":"/in/a","retry":{"replaces":3},"status":"failed"})";
  struct Case {
    const char* name;
    std::string replacing;
  };
  const Case cases[] = {
      {"a record", R"({"file":"/in/a","replaces":0,"status":"ok"})" "\n"},
      {"a deleted record", R"({"deleted":true,"file":"/in/a","replaces":0,"status":"ok"})" "\n"},
      {"a record without its line feed", R"({"file":"/in/a","replaces":0,"status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(failed + "\n" + failed + "\n" + c.replacing);
    std::vector<std::uint64_t> from_text;
    for (const auto element : get_history_text().elements) {
      from_text.push_back(json::parse(element)["id"].get<std::uint64_t>());
    }
    const bool live = !c.replacing.starts_with(R"({"deleted")");
    const std::vector<std::uint64_t> expected = live ? std::vector<std::uint64_t>{2, 1} : std::vector<std::uint64_t>{1};
    EXPECT_EQ(listed_ids(), expected);
    EXPECT_EQ(from_text, expected);
    EXPECT_EQ(count_with_status("failed"), c.replacing.find("failed") != std::string::npos ? 2u : 1u);
    EXPECT_EQ(get_history_entry(0)->value("deleted", false), true);
    EXPECT_FALSE(get_history_entry(1)->contains("deleted")) << "a replaces member inside the retry data counts for nothing";
  }
}

// Runs `write` in a copy of this process, an earlier run of Parloom that is then killed: what it
// noted and recorded is all it leaves. `closing_lost`: the kill came just before the last
// closing of a note reached the journal, right after its record.
void in_an_earlier_run(const std::function<void()>& write, bool closing_lost = false) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!closing_lost) return;
  const auto journal = push_journal::journal_path();
  std::string bytes = read_file(journal);
  ASSERT_TRUE(bytes.ends_with("\n"));
  bytes.pop_back();
  const auto last = bytes.rfind('\n');
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(bytes.find("\"recorded\"", last), std::string::npos) << bytes.substr(last);
  std::ofstream(journal, std::ios::trunc) << bytes.substr(0, last + 1);
}

// "session: file", and " retries id" for a retry, of every push a start is to tell.
std::vector<std::string> told(const std::optional<Unfinished>& open) {
  std::vector<std::string> pushes;
  if (!open) return {"the history cannot be read"};
  for (const auto& push : open->pushes) {
    for (const auto& file : push.files) {
      pushes.push_back(std::to_string(push.id.number) + ": " + file +
                       (push.retries ? " retries " + std::to_string(*push.retries) : ""));
    }
  }
  return pushes;
}

// Two pushes of one file are two notes: a kill after one of them is recorded leaves the other to
// be told, whichever came first and also when the kill came before the record's closing; a journal
// that an earlier version wrote, which closed notes by the file alone, loses none either: its
// record closes at most one note, only one whose push it can be (a retry's only by a record that
// takes the place of the one it retries), and a push that has ended takes it before one that may
// still have pushed.
TEST_F(History, AKillAfterOnePushOfAFilePushedTwiceTellsTheOther) {
  const std::string doc = "/w/Bericht.md";
  const json pushed = {{"event", "pushed"}, {"file", doc}};
  const auto own = [](std::uint64_t session) { return push_journal::own(session); };
  // The lines an earlier version wrote for a push of `doc` (a retry of the record `retries`), for
  // its record and for the end of its push.
  const auto earlier_version = [&](std::uint64_t session, std::optional<std::uint64_t> retries = std::nullopt,
                                   std::uint64_t after = 0) {
    return R"({"after":)" + std::to_string(after) + R"(,"files":[")" + doc + R"("],"gbrain":"","push":)" +
           std::to_string(session) + (retries ? R"(,"retries":)" + std::to_string(*retries) : "") +
           R"(,"run":"0123456789abcdef-42"})" + "\n";
  };
  const auto earlier_journal = [&](const std::string& lines) {
    std::ofstream(push_journal::journal_path(), std::ios::app) << lines;
  };
  const auto earlier_record = [&] {
    std::ofstream(file(), std::ios::app) << core::to_json_text(make_record(pushed, nullptr, "", 1)) << "\n";
    earlier_journal(R"({"recorded":")" + doc + "\"}\n");
  };
  const auto earlier_end = [&](std::uint64_t session) {
    earlier_journal(R"({"ended":)" + std::to_string(session) + R"(,"run":"0123456789abcdef-42"})" + "\n");
  };
  // A failed record of `doc` on line 2, with its retry data.
  const auto earlier_failure = [&] {
    const json failed = {{"event", "failed"}, {"file", doc}, {"retry", {{"content", "x"}}}};
    std::ofstream(file(), std::ios::app) << core::to_json_text(make_record(failed, nullptr, "", 1)) << "\n";
  };
  // The record of a retry of line 2 as an earlier version wrote it, in its place.
  const auto earlier_retry_record = [&] {
    auto lines = core::utf8::split_lines(read_file(file()));
    json retried = json::parse(lines.at(2));
    retried["deleted"] = true;
    std::string rewritten;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      rewritten += (i == 2 ? core::to_json_text(retried) : std::string(lines[i])) + "\n";
    }
    write(rewritten + core::to_json_text(make_record(pushed, nullptr, "", 1)) + "\n");
    earlier_journal(R"({"recorded":")" + doc + "\"}\n");
  };
  // Two pushes of the file noted by an earlier version, one record, and the end of push `ended`.
  const auto earlier_pushed_twice = [&](std::uint64_t ended) {
    return [&, ended] {
      earlier_journal(earlier_version(1) + earlier_version(2));
      earlier_record();
      earlier_end(ended);
    };
  };
  // A retry of line 2 and then an auto-push of the file, noted by an earlier version, and the
  // auto-push's record.
  const auto earlier_retry_and_auto_push = [&] {
    earlier_failure();
    earlier_journal(earlier_version(3, 2, 3) + earlier_version(4, std::nullopt, 3));
    earlier_record();
  };
  // Two pushes of the file, and the record of the one `recorded`, when there is one.
  const auto pushed_twice = [&](std::optional<std::uint64_t> recorded) {
    return [&, recorded] {
      ASSERT_TRUE(note_push(1, {doc}, "", std::nullopt));
      ASSERT_TRUE(note_push(2, {doc}, "", std::nullopt));
      if (recorded) {
        ASSERT_TRUE(append(pushed, nullptr, "", own(*recorded)));
      }
    };
  };
  // Retries of its two failed records, 0 and 1, and the quicker one's record.
  const auto retried_twice = [&] {
    ASSERT_TRUE(note_push(3, {doc}, "kb", 0));
    ASSERT_TRUE(note_push(4, {doc}, "kb", 1));
    ASSERT_TRUE(append_replacing(pushed, nullptr, "kb", 1, own(4)));
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    bool closing_lost;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the first recorded", pushed_twice(1), false, {"2: " + doc}},
      {"the second recorded, the kill before its closing", pushed_twice(2), true, {"1: " + doc}},
      {"retries of its two failed records, the quick one recorded", retried_twice, false, {"3: " + doc + " retries 0"}},
      {"retries of its two failed records, the quick one recorded, the kill before its closing", retried_twice, true,
       {"3: " + doc + " retries 0"}},
      {"neither recorded", pushed_twice(std::nullopt), false, {"1: " + doc, "2: " + doc}},
      {"both in one session, one recorded",
       [&] {
         ASSERT_TRUE(note_push(1, {doc, doc}, "", std::nullopt));
         ASSERT_TRUE(append(pushed, nullptr, "", own(1)));
       },
       false, {"1: " + doc}},
      {"an earlier version's journal, one recorded",
       [&] {
         std::ofstream(push_journal::journal_path()) << earlier_version(1) << earlier_version(2);
         earlier_record();
       },
       false, {"2: " + doc}},
      {"an earlier version's journal, both recorded",
       [&] {
         std::ofstream(push_journal::journal_path()) << earlier_version(1) << earlier_version(2);
         earlier_record();
         earlier_record();
       },
       false, {}},
      {"an earlier version's journal, one recorded, the first ended", earlier_pushed_twice(1), false, {"2: " + doc}},
      {"an earlier version's journal, one recorded, the second ended", earlier_pushed_twice(2), false, {"1: " + doc}},
      {"an earlier version's journal, a retry and an auto-push, the auto-push recorded",
       earlier_retry_and_auto_push, false, {"3: " + doc + " retries 2"}},
      {"an earlier version's journal, a retry and an auto-push, the auto-push recorded, the kill before its closing",
       earlier_retry_and_auto_push, true, {"3: " + doc + " retries 2"}},
      {"an earlier version's journal, a retry and an auto-push, the retry recorded",
       [&] {
         earlier_failure();
         earlier_journal(earlier_version(3, 2, 3) + earlier_version(4, std::nullopt, 3));
         earlier_retry_record();
       },
       false, {"4: " + doc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    std::filesystem::remove(push_journal::journal_path());
    write(record_line("fehlgeschlagen") + "\n" + record_line("auch") + "\n");
    static_cast<void>(paths::make_data_dir());
    in_an_earlier_run(c.run, c.closing_lost);
    const auto open = unfinished();
    EXPECT_EQ(told(open), c.told);
    // Once told, a retry's failed record is offered no more, and a later start tells nothing again.
    ASSERT_TRUE(open);
    EXPECT_TRUE(pipeline::record_unknown_outcomes(open->pushes).empty());
    for (const auto& push : open->pushes) {
      if (push.retries) EXPECT_EQ(get_history_entry(*push.retries)->value("deleted", false), true);
    }
    EXPECT_EQ(told(unfinished()), std::vector<std::string>{});
  }
}

// A hand-over is closed by its own push's record only: a record of the same name from before it,
// or from another push, leaves it to be offered again, and one whose push is to be told is not.
TEST_F(History, AHandOverIsClosedByItsOwnPushsRecordAlone) {
  const std::string scan = "/w/Importiert/scan.pdf";
  const json event = {{"event", "failed"}, {"file", scan}};
  const auto own = [](std::uint64_t session) { return push_journal::own(session); };
  struct Case {
    const char* name;
    std::function<void()> before_note;
    std::function<void()> after_note;
    bool closing_lost;
    bool offered;
  };
  const Case cases[] = {
      {"no record", [] {}, [] {}, false, true},
      {"an older record of the name", [&] { append(event, nullptr, ""); }, [] {}, false, true},
      {"a record of another push of the file", [] {}, [&] { append(event, nullptr, "", own(2)); }, false, true},
      {"another push of the file noted, without a record", [] {},
       [&] { ASSERT_TRUE(note_push(2, {scan}, "kb", std::nullopt)); }, false, true},
      {"its push's record", [] {}, [&] { append(event, nullptr, "kb", own(1)); }, false, false},
      {"its push's record, the kill before its closing", [] {}, [&] { append(event, nullptr, "kb", own(1)); }, true,
       false},
      {"its push noted, without a record", [] {}, [&] { ASSERT_TRUE(note_push(1, {scan}, "kb", std::nullopt)); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    std::filesystem::remove(push_journal::journal_path());
    in_an_earlier_run(
        [&] {
          c.before_note();
          ASSERT_TRUE(note_handed_over(1, {{scan, "kb"}}));
          c.after_note();
        },
        c.closing_lost);
    const auto open = unfinished();
    ASSERT_TRUE(open);
    std::vector<std::string> files;
    for (const auto& note : open->handovers) files.push_back(note.file + " for " + note.gbrain);
    EXPECT_EQ(files, c.offered ? std::vector<std::string>{scan + " for kb"} : std::vector<std::string>{});
  }
}

// A power loss or a kill inside a write can leave the journal's last line torn: part of a note,
// or zero bytes where its text never reached the disk. The next note goes on a line of its own,
// and a compaction drops a torn tail instead of carrying it over in front of the next note.
TEST_F(History, ATornJournalTailCostsNoNote) {
  const std::pair<const char*, std::string> tails[] = {
      {"part of a note", R"({"handed_over":[{"after":0,"file":"/w/Impor)"},
      {"zero bytes", std::string(37, '\0')},
  };
  const auto journal = push_journal::journal_path();
  const auto tear = [&](const std::string& tail) { std::ofstream(journal, std::ios::app) << tail; };
  const auto open_files = [] {
    std::vector<std::string> files;
    const auto open = unfinished();
    EXPECT_TRUE(open);
    if (open) {
      for (const auto& note : open->handovers) files.push_back(note.file);
    }
    return files;
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    std::filesystem::remove(journal);
    ASSERT_TRUE(note_handed_over(1, {{"/w/Importiert/a.pdf", "kb"}}));
    tear(tail);
    ASSERT_TRUE(note_handed_over(1, {{"/w/Importiert/b.pdf", "kb"}}));
    EXPECT_EQ(open_files(), (std::vector<std::string>{"/w/Importiert/a.pdf", "/w/Importiert/b.pdf"}));

    // Torn after the start read the journal, before its compaction.
    const auto open = unfinished();
    tear(tail);
    ASSERT_TRUE(push_journal::compact(open->handovers, open->journal_length));
    const auto compacted = read_file(journal);
    EXPECT_TRUE(compacted.ends_with("\n"));
    for (const auto line : core::utf8::split_lines(compacted)) EXPECT_TRUE(core::parse_json_text(line)) << line;
    ASSERT_TRUE(note_handed_over(1, {{"/w/Importiert/c.pdf", ""}}));
    EXPECT_EQ(open_files(), (std::vector<std::string>{"/w/Importiert/a.pdf", "/w/Importiert/b.pdf",
                                                      "/w/Importiert/c.pdf"}));
  }
}

// The history holds the text of every push: it and its folder are the user's alone, also when
// an earlier version left them open.
TEST_F(History, TheHistoryAndItsFolderArePrivate) {
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const std::filesystem::path legacy = "Library/Application Support/de.halvard.ferrydock/history.jsonl";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> act;
    bool makes_folder;  // whatever writes a record makes the folder; a read leaves it to the start
  };
  const Case cases[] = {
      {"a first record", [] {}, [] { append({{"event", "pushed"}}, nullptr, ""); }, true},
      {"a record added to an open file", [&] { write(record_line("zero") + "\n"); },
       [] { append({{"event", "pushed"}}, nullptr, ""); }, true},
      {"an open file only listed", [&] { write(record_line("zero") + "\n"); }, [] { get_history(); }, false},
      {"an open file after a delete", [&] { write(record_line("zero") + "\n"); },
       [] { ASSERT_TRUE(delete_history_entry(0)); }, false},
      {"a linked history only listed",
       [&] {
         const auto real = home.write("dotfiles/history.jsonl", record_line("zero") + "\n");
         std::filesystem::create_directories(file().parent_path());
         std::filesystem::create_symlink(real, file());
       },
       [] { get_history(); }, false},
      {"the earlier tool's open history copied",
       [&] { ::chmod(home.write(legacy, record_line("alt") + "\n").c_str(), 0644); }, [] { get_history(); },
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home.path() / "Library");
    c.arrange();
    if (std::filesystem::exists(file())) {
      ::chmod(file().c_str(), 0644);
      ::chmod(file().parent_path().c_str(), 0755);
    }
    c.act();
    EXPECT_EQ(mode_of(file()), 0600u) << c.what;
    if (c.makes_folder) {
      EXPECT_EQ(mode_of(file().parent_path()), 0700u) << c.what;
    }
  }
}

TEST_F(History, WithoutAnyFileTheListIsEmptyAndDeleteSaysSo) {
  EXPECT_TRUE(get_history().empty());
  EXPECT_EQ(get_history_entry(0), std::nullopt);
  EXPECT_EQ(delete_history_entry(0), std::unexpected(std::string("No such file or directory")));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(History, TheEarlierToolsHistoryIsCopiedOnceWithItsIds) {
  const std::string legacy = record_line("alt") + "\n\n" + record_line("alt2") + "\n";
  const auto legacy_file =
      home.write("Library/Application Support/de.halvard.ferrydock/history.jsonl", legacy);
  EXPECT_EQ(legacy_history_path(), legacy_file);
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(read_file(file()), legacy);

  // Once there, the copy is the history: appends and deletes leave the earlier file alone.
  append({{"event", "pushed"}}, nullptr, "");
  ASSERT_TRUE(delete_history_entry(0));
  EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(read_file(legacy_file), legacy);
}

TEST_F(History, ConcurrentAppendsLoseAndTearNothing) {
  constexpr int threads = 16;
  constexpr int per_thread = 1000;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        append({{"event", "pushed"}, {"file", std::to_string(t) + "/" + std::to_string(i)},
                {"content", std::string(static_cast<std::size_t>(i % 50) * 40, 'x')}},
               nullptr, "");
      }
    });
  }
  // Deletes rewrite the file meanwhile; no append may be lost to them.
  for (std::uint64_t id = 0; id < 20; ++id) {
    while (!delete_history_entry(id)) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();

  const auto bytes = read_file(file());
  const auto lines = core::utf8::split_lines(bytes);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::string> seen;
  for (const auto line : lines) {
    const auto record = core::parse_json_text(line);
    ASSERT_TRUE(record && record->is_object()) << line;
    seen.insert(record->at("file").get<std::string>());
  }
  EXPECT_EQ(seen.size(), lines.size());
  EXPECT_EQ(get_history().size(), lines.size() - 20);
}

TEST_F(History, Commands) {
  parloom::testing::CommandHarness harness;
  write(record_line("zero") + "\n" + record_line("one") + "\n");
  const auto list = harness.call("get_history");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], 1);
  EXPECT_EQ(harness.call("get_history_entry", {{"id", 5}}), core::ipc::Value(nullptr));
  EXPECT_EQ(harness.call("get_history_entry", {{"id", 0}})->at("content"), "abc");
  EXPECT_EQ(harness.call("delete_history_entry", {{"id", 0}}), core::ipc::Value(nullptr));
  EXPECT_EQ(harness.call("delete_history_entry", {{"id", 7}}),
            std::unexpected(std::string("Verlaufseintrag nicht gefunden")));
  EXPECT_FALSE(harness.call("get_history_entry", {{"id", "x"}}));
}

}  // namespace
}  // namespace parloom::history
