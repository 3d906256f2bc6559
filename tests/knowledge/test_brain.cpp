/*
 * Tests the path from a named command to an engine run and back: building the arguments and stdin
 * payload, starting the engine, and reading its output as JSON, text or an error. The early tests
 * call the readers and the command table without a process, and the later ones run a scripted
 * engine whose answer is planned for each profile. Questions go through slots that hold a running
 * engine, so the tests also cover busy slots, cancelling and the usage counts written in the
 * background. The exports at the end write into a Downloads folder under the temporary home and
 * must leave existing files alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "capture/usage.h"
#include "core/dates.h"
#include "core/epoch_seconds.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "schedules/digest.h"
#include "schedules/reports.h"
#include "support/commands.h"
#include "support/local_server.h"
#include "support/model_ports.h"
#include "support/scripted_engine.h"

namespace parloom::brain {
namespace {

using nlohmann::json;
using parloom::testing::CommandHarness;
using parloom::testing::ends_soon;
using parloom::testing::ScriptedEngine;
using namespace std::chrono_literals;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Builds the result of a run without starting a process. A run ended by a signal has no exit code,
// so such a case passes nullopt together with the signal number.
core::RunResult finished(std::optional<int> code, std::string out, std::string err, int signal = 0) {
  return {.status = {code, signal}, .out = std::move(out), .err = std::move(err)};
}

// ---- readers ------------------------------------------------------------------------------------

struct ReadingCase {
  const char* what;
  // A plain function pointer, so the labeled and the unlabeled reader share one table.
  JsonResult (*read)(std::string_view, std::string_view);
  std::string out;
  std::string err;
  JsonResult expected;
};

TEST(Readers, ParsedAndLabeledReadStdoutWhateverTheExit) {
  // At 435 characters this is longer than the limit of 300. With the label of 21 characters in
  // front, only the first 279 characters of it remain.
  const std::string trace = "Traceback (most recent call last):\n" + repeat('t', 400);
  const std::string long_err = "  " + repeat('e', 1000) + "  ";
  // The readers get just the two streams, so an exit code cannot sway them. JSON on stdout wins
  // even beside a warning, and any other text there becomes the error. In the last case 299
  // letters and one ä make 300 characters but 301 bytes, and the ä has to survive the cut.
  const std::vector<ReadingCase> cases = {
      {"JSON on stdout, blanks around it", parse_engine_json, "  {\"b\":1,\"a\":[2]}\n", "warn", json{{"a", {2}}, {"b", 1}}},
      {"a JSON text is JSON too", parse_engine_json, "\"# Seite\"", "", json("# Seite")},
      {"blank stdout: 300 characters of the trimmed stderr", parse_engine_json, " \n", long_err,
       std::unexpected(repeat('e', 300))},
      {"stdout that is not JSON wins over stderr", parse_engine_json, trace, "other",
       std::unexpected(std::string(core::utf8::cut(trace, 300)))},
      {"labeled: the prefix counts towards the 300", parse_engine_json_labeled, trace, "",
       std::unexpected(std::string(core::utf8::cut("Unerwartete Antwort: " + trace, 300)))},
      {"labeled JSON", parse_engine_json_labeled, "[]", "x", json::array()},
      {"labeled with both streams empty", parse_engine_json_labeled, "", "", std::unexpected(std::string("Unerwartete Antwort: "))},
      {"bad bytes become U+FFFD", parse_engine_json, "ab\xff", "", std::unexpected(std::string("ab\xEF\xBF\xBD"))},
      {"characters, not bytes, are cut", parse_engine_json, "", repeat('x', 299) + "äö",
       std::unexpected(repeat('x', 299) + "ä")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.out, c.err), c.expected);
  }
}

TEST(Readers, RawTextAndStdinRunsJudgeTheExit) {
  // The message is longer than 300 characters and ends in blanks, so either a cut or a trim would
  // change it.
  const std::string long_error = "{\"error\":\"" + repeat('x', 400) + "  \"}";
  struct Case {
    const char* what;
    core::RunResult run;
    JsonResult expected;
  };
  // Here the exit decides first, so valid JSON on stdout does not rescue a failed run. A string in
  // the error member of stderr is passed on whole, while any other stderr is trimmed and cut to
  // 300 characters.
  const std::vector<Case> stdin_cases = {
      {"success: stdout as JSON", finished(0, " {\"ok\":true}\n", "noise"), json{{"ok", true}}},
      {"failure even with JSON on stdout", finished(1, "{\"ok\":true}", " kaputt \n"), std::unexpected(std::string("kaputt"))},
      {"an EngineError text comes whole", finished(1, "", long_error), std::unexpected(repeat('x', 400) + "  ")},
      {"an error member that is no text: the stderr cut", finished(1, "", "{\"error\":5,\"z\":\"" + repeat('z', 400) + "\"}"),
       std::unexpected(std::string(core::utf8::cut("{\"error\":5,\"z\":\"" + repeat('z', 400) + "\"}", 300)))},
      {"empty stderr: empty error", finished(1, "", ""), std::unexpected(std::string())},
      {"killed by a signal", finished(std::nullopt, "", "Killed", 9), std::unexpected(std::string("Killed"))},
  };
  for (const auto& c : stdin_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge_stdin_run(c.run), c.expected);
  }
  // Exit 0 alone is not a success: an empty stdout is no JSON text, so the run still fails.
  const auto silent = judge_stdin_run(finished(0, "", ""));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("unerwartete Engine-Ausgabe: ")) << silent.error();
  EXPECT_NE(silent.error().find("end of input"), std::string::npos) << "the reader's own message follows";

  // Only the outer blanks go, and the empty line inside the page stays. The failed run below
  // reports its stderr although stdout holds content.
  EXPECT_EQ(read_raw_text(finished(0, "\n  # Seite\n\nText  \n", "")), "# Seite\n\nText");
  EXPECT_EQ(read_raw_text(finished(1, "{\"content\":\"x\"}", "  " + repeat('n', 400))),
            std::unexpected(repeat('n', 300)));
}

// ---- the page-command table ---------------------------------------------------------------------

struct TableCase {
  std::string command;
  json args;  // without "profile"
  std::vector<std::string> arguments;
  // Nullopt means that the run is given no payload for stdin, which differs from an empty text.
  std::optional<std::string> payload;
  // Marks a run that alters the knowledge base. Such runs are refused for an unknown profile name,
  // where reads fall back to the default.
  bool changes;
};

// Builds the request the way a call would, with the profile added that the table leaves out. An
// unknown command throws, so a misspelled case cannot pass unnoticed.
EngineRequest request_for(const TableCase& c) {
  const PageCommand* command = find_page_command(c.command);
  if (command == nullptr) throw std::runtime_error("no such page command: " + c.command);
  json args = c.args;
  args["profile"] = "p";
  return engine_request(*command, core::ipc::Args(command->name, args));
}

TEST(PageCommands, EachRowBuildsItsEngineRun) {
  // Payload keys come out sorted, whatever their order in the call: title, body, slug, n becomes
  // body, n, slug, title. Slugs and topics are handed over as they are, even when empty, padded or
  // starting with a dash. The list query is trimmed and left out when blank. For backfill_titles
  // the dry run decides whether the command counts as a change.
  const std::vector<TableCase> cases = {
      {"brain_restore_page", {{"slug", "a"}}, {"--restore-page", "a"}, {}, true},
      {"brain_trash", json::object(), {"--trash"}, {}, false},
      {"brain_revert_version", {{"slug", "a"}, {"versionId", 7}}, {"--revert-version"}, R"({"slug":"a","version_id":7})", true},
      {"brain_revert_version", {{"slug", "a"}, {"versionId", -3}}, {"--revert-version"}, R"({"slug":"a","version_id":-3})", true},
      {"brain_versions", {{"slug", ""}}, {"--versions", ""}, {}, false},
      {"brain_contradictions", json::object(), {"--contradictions"}, {}, false},
      {"brain_experts", {{"topic", " Rust "}}, {"--experts", " Rust "}, {}, false},
      {"brain_relations", {{"slug", "-x"}}, {"--relations", "-x"}, {}, false},
      {"brain_delete_page", {{"slug", "a"}}, {"--delete-page", "a"}, {}, true},
      {"brain_get_page", {{"slug", "a b"}}, {"--get", "a b"}, {}, false},
      {"brain_list_pages", {{"query", " \t "}}, {"--list-pages"}, {}, false},
      {"brain_list_pages", {{"query", "  Anna Berg \n"}}, {"--list-pages", "Anna Berg"}, {}, false},
      {"backfill_titles", {{"dryRun", true}}, {"--backfill-titles", "--dry-run"}, {}, false},
      {"backfill_titles", {{"dryRun", false}}, {"--backfill-titles"}, {}, true},
      {"brain_schema", json::object(), {"--schema-info"}, {}, false},
      {"brain_stats", json::object(), {"--brain-stats"}, {}, false},
      {"brain_quality_save", {{"items", {{{"topic", "t"}, {"question", "q"}, {"answer", "a"}}}}},
       {"--quality-save"}, R"([{"answer":"a","question":"q","topic":"t"}])", true},
      {"brain_quality_questions", {{"count", 0u}}, {"--quality-boost", "0"}, {}, false},
      {"brain_quality_questions", {{"count", 10u}}, {"--quality-boost", "10"}, {}, false},
      {"brain_merge_pages", {{"source", "x"}, {"target", "y"}}, {"--merge-pages"}, R"({"source":"x","target":"y"})", true},
      {"brain_update_page", {{"payload", json::parse(R"({"title":"T","body":"B","slug":"s","n":{"z":1,"a":2}})")}},
       {"--update-page"}, R"({"body":"B","n":{"a":2,"z":1},"slug":"s","title":"T"})", true},
      {"brain_update_page", {{"payload", "just a text"}}, {"--update-page"}, R"("just a text")", true},
      {"brain_anomalies", json::object(), {"--anomalies"}, {}, false},
      {"brain_on_this_day", json::object(), {"--on-this-day"}, {}, false},
      {"brain_trajectory", {{"slug", "a"}}, {"--trajectory", "a"}, {}, false},
      {"brain_forget_fact", {{"id", 12}}, {"--forget-fact"}, R"({"id":12})", true},
      {"brain_facts", {{"slug", "a"}}, {"--facts", "a"}, {}, false},
      {"brain_remove_link", {{"from", "a"}, {"to", "b"}}, {"--remove-link"}, R"({"from":"a","to":"b"})", true},
      {"brain_add_link", {{"from", "a"}, {"to", "b"}}, {"--add-link"}, R"({"from":"a","to":"b"})", true},
      {"brain_remove_tag", {{"slug", "a"}, {"tag", "ü x"}}, {"--remove-tag"}, R"({"slug":"a","tag":"ü x"})", true},
      {"brain_add_tag", {{"slug", "a"}, {"tag", "t"}}, {"--add-tag"}, R"({"slug":"a","tag":"t"})", true},
  };
  // Collects the commands that have a case, to be compared with the real table below.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EngineRequest request;
    try {
      request = request_for(c);
    } catch (const core::ipc::ArgumentError& e) {
      ADD_FAILURE() << e.text;
      // A case whose arguments are refused does not count as covering its command.
      continue;
    }
    EXPECT_EQ(request.arguments, c.arguments);
    EXPECT_EQ(request.payload, c.payload);
    EXPECT_EQ(request.changes, c.changes);
    covered.insert(c.command);
  }
  // Runs over the table itself, so a command added there without a case fails this test.
  for (const PageCommand& command : page_commands()) {
    EXPECT_TRUE(covered.contains(std::string(command.name))) << command.name << " has no case";
  }
}

TEST(PageCommands, ArgumentsAreReadInTableOrderAndCheckedByType) {
  // Gives the error as text, with a fixed text for no error, so that a call that passes
  // unexpectedly shows up as a plain difference.
  const auto error_of = [](const TableCase& c) {
    try {
      request_for(c);
    } catch (const core::ipc::ArgumentError& e) {
      return e.text;
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of({"brain_revert_version", {{"slug", "a"}, {"versionId", "7"}}, {}, {}, true}),
            "invalid args `versionId` for command `brain_revert_version`: invalid type: string \"7\", expected i64");
  EXPECT_EQ(error_of({"brain_quality_questions", {{"count", 1.5}}, {}, {}, false}),
            "invalid args `count` for command `brain_quality_questions`: invalid type: floating point `1.5`, expected u32");
  // The source is missing and the target has the wrong type. The error names the source, which
  // shows that it is read first.
  EXPECT_EQ(error_of({"brain_merge_pages", {{"target", 1}}, {}, {}, true}),
            "command brain_merge_pages missing required key source");
}

// ---- page commands against an engine ------------------------------------------------------------

struct EngineCommands : ::testing::Test {
  // Declared before the harness, so it is built first and destroyed last, and its environment is
  // in place for the harness's whole life.
  ScriptedEngine engine;
  CommandHarness harness;

  // The order matters: the first profile is the one the fallback tests expect as the default
  // knowledge base.
  EngineCommands() { engine.profiles({{"a", "Alpha"}, {"b", "Beta"}}); }

  core::ipc::Answer call(const std::string& name, json args) { return harness.call(name, args); }
};

TEST_F(EngineCommands, ArgumentsAndStdinReachTheEngineOfTheNamedProfile) {
  engine.answer("b", {{"stdout", "[{\"id\":1}]"}});
  // The slug looks like an option but must arrive as the separate value behind --versions.
  EXPECT_EQ(call("brain_versions", {{"profile", "b"}, {"slug", "--slug"}}), core::ipc::Value::parse(R"([{"id":1}])"));
  engine.answer("a", {{"stdout", "{\"ok\":true}"}});
  EXPECT_EQ(call("brain_add_link", {{"profile", "a"}, {"from", "x"}, {"to", "y"}}), core::ipc::Value::parse(R"({"ok":true})"));

  // The recorded runs are in call order. The url shows which profile's knowledge base was used,
  // and stdin is empty for the read and holds the JSON payload for the change.
  const auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], json({"--versions", "--slug"}));
  EXPECT_EQ(calls[0]["url"], "kb:b");
  EXPECT_EQ(calls[0]["stdin"], "");
  EXPECT_EQ(calls[1]["argv"], json({"--add-link"}));
  EXPECT_EQ(calls[1]["url"], "kb:a");
  EXPECT_EQ(calls[1]["stdin"], R"({"from":"x","to":"y"})");
}

TEST_F(EngineCommands, EachReadingJudgesAFailedRunItsOwnWay) {
  // One failed run with JSON on stdout is read in three ways. The facts ignore the exit and take
  // the JSON, while the page text and the stdin run go by the exit and report stderr.
  engine.answer("a", {{"stdout", "{\"facts\":[]}"}, {"stderr", "Seite nicht gefunden: s"}, {"exit", 1}});
  EXPECT_EQ(call("brain_facts", {{"profile", "a"}, {"slug", "s"}}), core::ipc::Value::parse(R"({"facts":[]})"));
  EXPECT_EQ(call("brain_get_page", {{"profile", "a"}, {"slug", "s"}}),
            std::unexpected(std::string("Seite nicht gefunden: s")));
  EXPECT_EQ(call("brain_add_tag", {{"profile", "a"}, {"slug", "s"}, {"tag", "t"}}),
            std::unexpected(std::string("Seite nicht gefunden: s")));

  // With no stderr and no JSON, the two JSON readers differ only in the label before the text.
  engine.answer("a", {{"stdout", "Traceback: boom"}, {"exit", 1}});
  EXPECT_EQ(call("brain_stats", {{"profile", "a"}}), std::unexpected(std::string("Unerwartete Antwort: Traceback: boom")));
  EXPECT_EQ(call("brain_trash", {{"profile", "a"}}), std::unexpected(std::string("Traceback: boom")));

  engine.answer("a", {{"stdout", "  # Seite\n"}});
  EXPECT_EQ(call("brain_get_page", {{"profile", "a"}, {"slug", "s"}}), core::ipc::Value("# Seite"));
}

TEST_F(EngineCommands, ChangesToAnUnknownProfileAreRefusedReadsFallBack) {
  const std::vector<std::pair<std::string, json>> changes = {
      {"brain_add_tag", {{"slug", "s"}, {"tag", "t"}}},
      {"brain_delete_page", {{"slug", "s"}}},
      {"brain_restore_page", {{"slug", "s"}}},
      {"backfill_titles", {{"dryRun", false}}},
      {"brain_update_page", {{"payload", json::object()}}},
  };
  // Each pair is copied, because the profile is added to its arguments.
  for (auto [name, args] : changes) {
    SCOPED_TRACE(name);
    args["profile"] = "gone";
    EXPECT_EQ(call(name, args), std::unexpected(std::string("Brain-Profil nicht gefunden: gone")));
  }
  EXPECT_TRUE(engine.calls().empty()) << "nothing was run";

  // These show the limits of the refusal. A dry run changes nothing and may fall back, and an
  // empty profile name means the default even for a change.
  const std::vector<std::pair<std::string, json>> fallbacks = {
      {"brain_versions", {{"profile", "gone"}, {"slug", "s"}}},
      {"backfill_titles", {{"profile", "gone"}, {"dryRun", true}}},
      {"brain_add_tag", {{"profile", ""}, {"slug", "s"}, {"tag", "t"}}},
  };
  for (const auto& [name, args] : fallbacks) {
    SCOPED_TRACE(name);
    // No answer is planned here, and the engine then replies with the url it was given, which
    // shows the base that was used.
    EXPECT_EQ(call(name, args), core::ipc::Value::parse(R"({"url":"kb:a"})")) << "the default knowledge base";
  }
}

TEST_F(EngineCommands, StartFailuresAndArgumentErrors) {
  // The engine's interpreter does not exist, so the start itself fails.
  engine.env.set("FERRYDOCK_PYTHON", "/no/such/python3");
  EXPECT_EQ(call("brain_versions", {{"profile", "a"}, {"slug", "s"}}),
            std::unexpected(std::string("python3 konnte nicht gestartet werden: No such file or directory")));
  // A run with a stdin payload passes on the bare system message, without the python3 prefix of
  // the run above.
  EXPECT_EQ(call("brain_forget_fact", {{"profile", "a"}, {"id", 1}}),
            std::unexpected(std::string("No such file or directory")));
  EXPECT_FALSE(call("brain_forget_fact", {{"profile", "a"}, {"id", "1"}}));
}

TEST_F(EngineCommands, AStdinRunDrainsWhileItWrites) {
  // The engine fills its stderr pipe before it reads a payload bigger than any pipe buffer.
  engine.answer("a", {{"stderr_first", 1 << 20}, {"stdout", "{\"saved\":1}"}});
  // The answer alone is 2 MiB and the stderr planned above 1 MiB. If one side were finished before
  // the other was served, both processes would wait for each other for good.
  const json items = {{{"answer", repeat('a', 2 << 20)}, {"question", "q"}, {"topic", "t"}}};
  EXPECT_EQ(call("brain_quality_save", {{"profile", "a"}, {"items", items}}), core::ipc::Value::parse(R"({"saved":1})"));
  // The size of the recorded stdin shows that the payload arrived in full.
  EXPECT_EQ(engine.calls().at(0)["stdin"].get<std::string>().size(), core::to_json_text(items).size());

  // An engine that will not take its input fails the run with the write error, and is ended.
  engine.answer("a", {{"close_stdin", true}});
  EXPECT_EQ(call("brain_quality_save", {{"profile", "a"}, {"items", items}}), std::unexpected(std::string("Broken pipe")));
}

// ---- questions ----------------------------------------------------------------------------------

struct Questions : EngineCommands {
  // These slots belong to the test and are separate from the harness's own, so a direct run here
  // and a command through the harness do not block each other.
  ThinkSlot think;
  FederatedSlot federated;

  // Counts are written one after the other off the question's way, into whichever home is set
  // when their turn comes: a test ends only once its own have landed, so none reaches the next
  // test's home. The marker is counted last, after every count posted before it.
  ~Questions() override {
    // The base members, and with them the temporary home, still exist while this body runs, so the
    // late counts have a place to land.
    usage::record_later("test-ende");
    counted("test-ende", 1);
  }

  // Reads the stored counts afresh on each call. A day or a key that is absent counts as 0, as
  // before the first count of a day.
  std::uint32_t today(std::string_view key) const {
    const auto stats = usage::read_stats();
    const auto day = stats.find(core::date_field("%F").value_or(""));
    if (day == stats.end()) return 0;
    const auto it = day->second.find(key);
    return it == day->second.end() ? 0 : it->second;
  }

  // Counts are written off the question's way: today's count once it has reached `expected`, or
  // what it is after a few seconds.
  std::uint32_t counted(std::string_view key, std::uint32_t expected) const {
    // Waits at most 500 times 10 ms, about five seconds. The value is read once more afterwards,
    // so a wrong count shows as a number in the failing check and not as a timeout.
    for (int i = 0; i < 500 && today(key) != expected; ++i) std::this_thread::sleep_for(10ms);
    return today(key);
  }
};

TEST_F(Questions, TheCountDoesNotHoldUpTheQuestion) {
  // A count that cannot go on until the test lets it: the date it asks for first waits for that.
  const std::filesystem::path tools = engine.home.path() / "held-tools";
  const std::filesystem::path release = engine.home.path() / "release-the-count";
  std::filesystem::create_directories(tools);
  // The other tools are linked unchanged. The date is left out because the script below takes its
  // name.
  for (const auto& tool : std::filesystem::directory_iterator(PARLOOM_SOURCE_DIR "/stand-ins/bin")) {
    if (tool.path().filename() != "date") std::filesystem::create_symlink(tool.path(), tools / tool.path().filename());
  }
  engine.home.write(std::filesystem::relative(tools / "date", engine.home.path()),
                    "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nexec '" PARLOOM_SOURCE_DIR
                    "/stand-ins/bin/date' \"$@\"\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(tools / "date", std::filesystem::perms::owner_all);
  engine.env.set("PARLOOM_TOOLS_DIR", tools.string());
  engine.answer("a", {{"stdout", "Antwort"}});

  // Runs on a thread of its own, so that the test can give up waiting if the question is held up.
  auto answer = std::async(std::launch::async, [&] { return think_slot_run(harness.app, think, "a", {"--think", "q"}); });
  const bool answered_at_once = answer.wait_for(20s) == std::future_status::ready;
  // The release comes before the result is fetched: a question that did wait for its count would
  // otherwise never end, and the test would hang in get.
  engine.home.write(std::filesystem::relative(release, engine.home.path()), "");
  EXPECT_TRUE(answered_at_once);
  EXPECT_EQ(answer.get(), TextResult("Antwort"));
  EXPECT_EQ(counted("fragen", 1), 1u);
}

TEST_F(Questions, ThinkSlotReadsTheEnginesAnswer) {
  // The leading newline has to be trimmed first, so that the 500 characters kept are letters only.
  const std::string long_err = "\n" + repeat('e', 2000);
  struct Case {
    const char* what;
    json plan;
    TextResult expected;
  };
  // A good answer is kept with its blanks, unlike the page text above. A failed run without stderr
  // is told apart by stdout: some output means no answer, and none at all means the request was
  // ended. The byte ff cannot occur in UTF-8, so that stdout is dropped as a whole and stderr
  // becomes the error even though the exit is 0.
  const std::vector<Case> cases = {
      {"stdout whole, blanks kept", {{"stdout", "  Antwort\n\n"}, {"stderr", "warn"}}, std::string("  Antwort\n\n")},
      {"blank stdout", {{"stdout", " \n "}}, std::unexpected(std::string("keine Antwort erhalten"))},
      {"failed with output but no stderr", {{"stdout", "x"}, {"exit", 1}}, std::unexpected(std::string("keine Antwort erhalten"))},
      {"failed and silent: killed before it answered", {{"exit", 1}}, std::unexpected(std::string("Anfrage wurde abgebrochen"))},
      {"stderr cut to 500", {{"stderr", long_err}, {"exit", 2}}, std::unexpected(repeat('e', 500))},
      {"stdout with a bad byte counts as empty", {{"stdout_hex", "41ff"}, {"stderr", "kaputt"}}, std::unexpected(std::string("kaputt"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.answer("a", c.plan);
    EXPECT_EQ(think_slot_run(harness.app, think, "a", {"--think", "Frage"}), c.expected);
  }
  // Each of the six questions counts once, whether it was answered or failed.
  EXPECT_EQ(counted("fragen", static_cast<std::uint32_t>(cases.size())), cases.size());
}

// A knowledge base of this machine whose settings send its runs to one of Parloom's own model
// servers, while another program (the test's own listener) holds that server's port: a question
// and a push are refused with the port named and no engine starts. With the port free again the
// question runs, and the engine is sent to the server's address.
TEST_F(Questions, RunsSentToAPortAnotherProgramHoldsAreRefused) {
  PARLOOM_CLAIM_MODEL_PORTS();
  struct Case {
    const char* what;
    // Changes one setting, so that exactly one model server is needed in each case.
    std::function<void(settings::Settings&)> choose;
    std::uint16_t port;
    const char* variable;
  };
  const std::vector<Case> cases = {
      {"local embeddings", [](settings::Settings& s) { s.embedding_provider = "local"; }, 8766, "OPENAI_BASE_URL"},
      {"a local reranker", [](settings::Settings& s) { s.reranker_provider = "local"; }, 8767,
       "LLAMA_SERVER_RERANKER_BASE_URL"},
      {"the bundled answering model", [](settings::Settings& s) { s.synthesis_provider = "bundled"; }, 8768,
       "OPENROUTER_BASE_URL"},
  };
  const auto note = engine.home.write("note.txt", "Notiz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from default settings on each pass, so the provider chosen by the case before does
    // not bring in a second port.
    settings::Settings s;
    s.gbrain_profiles = {{.id = "l", .name = "Lokal", .url = "stdio:kb l"}};
    s.default_gbrain = "l";
    c.choose(s);
    ASSERT_TRUE(settings::write_settings_file(s));
    // Taken before the refused calls, to show afterwards that the number of runs did not grow.
    const std::size_t runs = engine.calls().size();
    {
      // Holds the port only until the end of this block. The question after the block needs it
      // free again.
      const parloom::testing::LocalServer other(c.port);
      ASSERT_TRUE(other.listening());
      const std::string refused = "Port " + std::to_string(c.port) + " ist von einem anderen Programm belegt";
      EXPECT_EQ(call("brain_think", {{"profile", "l"}, {"question", "Was steht an?"}}),
                core::ipc::Answer(std::unexpected(refused)));
      EXPECT_EQ(call("start_session", {{"files", {note.string()}}}), core::ipc::Answer(std::unexpected(refused)));
      EXPECT_EQ(engine.calls().size(), runs) << "no engine started";
      EXPECT_TRUE(other.requests().empty()) << "nothing was sent to it";
    }
    // The same question now runs, and the engine's variable has to name the very port that was
    // refused before.
    ASSERT_TRUE(call("brain_think", {{"profile", "l"}, {"question", "Was steht an?"}}));
    EXPECT_EQ(engine.calls().back()["model_urls"][c.variable], "http://127.0.0.1:" + std::to_string(c.port) + "/v1");
  }
  // Three cases with two questions each make six, so the refused questions count as well. The
  // pushes are not counted under this key.
  EXPECT_EQ(counted("fragen", 6), 6u);
}

TEST_F(Questions, ASecondQuestionIsBusyAndCancelEndsTheWholeGroup) {
  // This engine does not end by itself, so the slot stays taken until the cancel.
  engine.answer("a", {{"hang", true}});
  auto first = std::async(std::launch::async, [&] { return think_slot_run(harness.app, think, "a", {"--think", "q"}); });
  // Gives the process ids of the hanging engine and of its own child, which the checks after the
  // cancel need.
  const auto pids = engine.hanging(1);
  ASSERT_EQ(pids.size(), 1u);

  EXPECT_EQ(call("brain_think", {{"profile", "b"}, {"question", "q2"}}), core::ipc::Value("{\"url\":\"kb:b\"}"))
      << "the harness has a slot of its own";
  // Another profile does not help: the slot allows one question at a time, whichever knowledge
  // base it is for.
  EXPECT_EQ(think_slot_run(harness.app, think, "b", {"--dossier", "Anna"}),
            std::unexpected(std::string("Es läuft bereits eine Anfrage")));
  EXPECT_EQ(today("dossier"), 0u) << "a busy slot counts nothing";

  engine.answer("a", {{"stdout", "Alpha"}});  // for the runs from now on
  // Uses the federated slot, so the busy question slot does not refuse it.
  const auto side_by_side = run_all_profiles(harness.app, federated, {"--think", "q"});
  ASSERT_TRUE(side_by_side);
  EXPECT_EQ(side_by_side->at(0).answer, "Alpha") << "a fan-out runs beside the question";

  // Takes both slots, so one cancel serves a single question and a fan-out alike.
  brain_think_cancel(think, federated);
  // A time limit instead of a plain get, so that a cancel without effect fails the test and does
  // not hang it.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::unexpected(std::string("Anfrage wurde abgebrochen")));
  EXPECT_TRUE(ends_soon(pids[0].first));
  EXPECT_TRUE(ends_soon(pids[0].second)) << "the engine's own child is ended with it";
  EXPECT_EQ(think_slot_run(harness.app, think, "b", {"--think", "q"}), std::string("{\"url\":\"kb:b\"}"))
      << "the slot is free again";
}

TEST_F(Questions, ARequestNeverTakesAnotherRequestsChild) {
  engine.answer("a", {{"hang", true}});
  // The request under test. It keeps waiting on the slot while the test replaces the engine in it.
  auto first = std::async(std::launch::async, [&] { return think_slot_run(harness.app, think, "a", {"--think", "q"}); });
  const auto pids = engine.hanging(1);
  ASSERT_EQ(pids.size(), 1u);
  // What a cancel followed at once by a new request leaves in the slot: the first request's engine
  // killed, the slot held by someone else's running engine.
  auto other = core::ChildProcess::spawn({.argv = {"sleep", "60"}, .stdout_stream = core::Stream::null,
                                          .stderr_stream = core::Stream::null});
  ASSERT_TRUE(other);
  {
    // The whole swap happens under the slot's mutex, so code that takes the mutex finds either the
    // old engine or the new one. The killed engine is waited for before its handle is overwritten,
    // as it would otherwise stay behind as an unreaped process.
    const std::lock_guard lock(think.mutex);
    think.child->kill_group();
    think.child->wait();
    think.child = std::move(*other);
    // The owner tells a waiting request whether the child in the slot is still its own. With a
    // token that no request has, the first one must report its end and leave the child alone.
    think.owner = 0;  // no request token is ever 0
  }
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::unexpected(std::string("Anfrage wurde abgebrochen")));
  const std::lock_guard lock(think.mutex);
  ASSERT_TRUE(think.child.has_value()) << "the other request's engine stays where it was";
  // No exit status yet means that the process is still running, so the first request has not
  // killed it.
  EXPECT_FALSE(think.child->try_wait());
  // Ends the sleep here, which could otherwise outlive the test by up to a minute.
  think.child->kill_group();
}

TEST_F(Questions, AnEngineThatWritesWithoutEndFailsWithoutItsFlood) {
  // This output has no end, so the run has to be stopped at a limit. A command, a question and a
  // fan-out must all give the same error text.
  engine.answer("a", {{"flood", true}});
  engine.answer("b", {{"stdout", "Beta"}});
  const auto too_long = std::unexpected(core::output_too_long_text());
  const auto listed = call("brain_list_pages", {{"profile", "a"}, {"query", ""}});
  // The result is spelled out for the failure message, since a missing error would otherwise say
  // little about what came back.
  EXPECT_EQ(listed, too_long) << (listed ? listed->dump() : listed.error());
  EXPECT_EQ(think_slot_run(harness.app, think, "a", {"--think", "q"}), too_long);
  const auto both = run_all_profiles(harness.app, federated, {"--think", "q"});
  // The fan-out as a whole succeeds. The failure belongs to the entry of the one profile, and its
  // neighbour keeps its answer.
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_FALSE(both->at(0).ok);
  EXPECT_EQ(both->at(0).error, core::output_too_long_text());
  EXPECT_EQ(both->at(1).answer, "Beta") << "the other base answers all the same";
}

TEST(FederatedEntry, OneKnowledgeBasesAnswer) {
  struct Case {
    // States how the run ended separately from its output. The value none stands for a cancelled
    // run, whose stdout is then ignored.
    ExitOutcome outcome;
    std::string out, err;
    bool ok;
    std::string answer, error;
  };
  // Only a success with more than blanks on stdout is ok, and its answer is kept untrimmed. A
  // failure with both streams empty says that no answer came, where a single question reports a
  // cancel, because cancelling has an outcome of its own here. The 600 letters of stderr are
  // trimmed and cut to 500.
  const std::vector<Case> cases = {
      {ExitOutcome::succeeded, " A \n", "w", true, " A \n", ""},
      {ExitOutcome::succeeded, "  ", "", false, "", "keine Antwort erhalten"},
      {ExitOutcome::failed, "", "", false, "", "keine Antwort erhalten"},
      {ExitOutcome::failed, "x", "  " + repeat('e', 600), false, "", repeat('e', 500)},
      {ExitOutcome::none, "A", "", false, "", "Anfrage wurde abgebrochen"},
  };
  for (const auto& c : cases) {
    const auto entry = federated_entry("p", "P", c.outcome, c.out, c.err);
    // Compares the encoded records, which covers all five fields in one check.
    EXPECT_EQ(core::codec::encode(entry),
              core::codec::encode(FederatedAnswer{"p", "P", c.ok, c.answer, c.error}));
  }
}

TEST_F(Questions, FanOutAnswersEveryProfileInSettingsOrder) {
  // The order is deliberately not alphabetical, so sorted entries would fail the comparison below.
  engine.profiles({{"c", "Gamma"}, {"a", "Alpha"}, {"b", "Beta"}});
  engine.answer("c", {{"stdout", "Gamma sagt ja\n"}});
  engine.answer("a", {{"stderr", "Alpha ist offline"}, {"exit", 1}});
  engine.answer("b", {{"stdout", "[]"}});
  const auto answer = call("brain_think_all", {{"question", "  Wer? "}});
  ASSERT_TRUE(answer) << answer.error();
  // The profile that failed keeps its place in the list, and an error in one entry leaves the call
  // itself a success. The text "[]" is an ordinary answer and is not parsed.
  EXPECT_EQ(*answer, core::ipc::Value::parse(R"([
      {"profile":"c","name":"Gamma","ok":true,"answer":"Gamma sagt ja\n","error":""},
      {"profile":"a","name":"Alpha","ok":false,"answer":"","error":"Alpha ist offline"},
      {"profile":"b","name":"Beta","ok":true,"answer":"[]","error":""}])"));
  EXPECT_EQ(answer->dump(), core::ipc::Value::parse(answer->dump()).dump()) << "members in record order";
  // The question reaches each engine with its blanks, while the list query further down is
  // trimmed.
  for (const auto& run : engine.calls()) EXPECT_EQ(run["argv"], json({"--think", "  Wer? "}));
  // Three engines ran, but the user asked once.
  EXPECT_EQ(counted("fragen", 1), 1u);

  const std::vector<std::pair<std::string, json>> queries = {{" \n ", json({"--list-pages"})},
                                                             {" Anna ", json({"--list-pages", "Anna"})}};
  for (const auto& [query, argv] : queries) {
    // The number of earlier runs is also the index of the first run that this call adds.
    const std::size_t before = engine.calls().size();
    ASSERT_TRUE(call("brain_list_pages_all", {{"query", query}}));
    EXPECT_EQ(engine.calls().at(before)["argv"], argv);
  }
}

TEST_F(Questions, FanOutFailuresOfItsOwn) {
  // No engine can start, yet the call succeeds and each profile's entry carries the reason, with a
  // prefix that a single run does not have.
  engine.env.set("FERRYDOCK_PYTHON", "/no/such/python3");
  const auto unstartable = run_all_profiles(harness.app, federated, {"--think", "q"});
  ASSERT_TRUE(unstartable);
  for (const auto& entry : *unstartable) {
    EXPECT_EQ(entry.error, "Engine nicht startbar: python3 konnte nicht gestartet werden: No such file or directory");
  }
}

TEST_F(Questions, CancelDuringAFanOutEndsEveryEngine) {
  engine.profiles({{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}});
  for (const char* id : {"a", "b", "c"}) engine.answer(id, {{"hang", true}});
  // This is the harness's own slot and not the fixture's. The commands below work on the same one,
  // which lets them be refused by this fan-out and cancel it.
  FederatedSlot& slot = *harness.state->federated_slot;
  auto running = std::async(std::launch::async, [&] { return run_all_profiles(harness.app, slot, {"--think", "q"}); });
  // One engine for each of the three profiles, all running at the same time.
  const auto pids = engine.hanging(3);
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(call("brain_think_all", {{"question", "q"}}),
            std::unexpected(std::string("Es läuft bereits eine Verbund-Anfrage")));
  EXPECT_EQ(counted("fragen", 1), 1u) << "a fan-out question counts before anything else";

  // The command answers with an empty value. The requests it ends report the cancel themselves.
  EXPECT_EQ(call("brain_think_cancel", json::object()), core::ipc::Value());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // A cancelled fan-out still returns a full list, with the cancel as the error of each entry.
  const auto answers = running.get();
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  for (const auto& entry : *answers) EXPECT_EQ(entry.error, "Anfrage wurde abgebrochen") << entry.profile;
  for (const auto& [pid, grandchild] : pids) {
    EXPECT_TRUE(ends_soon(pid));
    EXPECT_TRUE(ends_soon(grandchild));
  }
  // The plans are replaced first, as the engines of the next run would hang again.
  for (const char* id : {"a", "b", "c"}) engine.answer(id, {{"stdout", "[]"}});
  EXPECT_TRUE(run_all_profiles(harness.app, slot, {"--list-pages"})) << "the slot is free again";
}

// ---- exports ------------------------------------------------------------------------------------

struct Exports : EngineCommands {
  std::filesystem::path downloads() const { return engine.home.path() / "Downloads"; }

  // Turns an export's answer into the path of the written file. On failure it reports the error
  // and returns an empty path, so that the test can go on without reading a value that is not
  // there.
  std::filesystem::path exported(const core::ipc::Answer& answer) const {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? std::filesystem::path(answer->get<std::string>()) : std::filesystem::path();
  }

  // Shows whether an export has cleaned up its intermediate files.
  bool temp_dir_empty() const { return std::filesystem::is_empty(engine.temp_dir()); }
};

TEST_F(Exports, MarkdownGoesIntoDownloadsUnderItsName) {
  // The export has to create the folder itself, as on an account that has none.
  ASSERT_FALSE(std::filesystem::exists(downloads()));
  const auto before = std::chrono::system_clock::now();
  const auto answer_file = exported(call("export_answer_markdown", {{"content", "## Frage\n\nWer?\n"}}));
  EXPECT_EQ(answer_file.parent_path(), downloads());
  const std::string name = answer_file.filename().string();
  ASSERT_TRUE(name.starts_with("parloom-antwort-") && name.ends_with(".md")) << name;
  // The prefix has 16 characters and ".md" has 3, so what lies between them is the number of
  // seconds. A name with a further suffix would still start with that number.
  const auto seconds = std::stoll(name.substr(16, name.size() - 19));
  // Both sides are whole seconds, so an export within the same second gives equal values.
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(testing::read_file(answer_file), "## Frage\n\nWer?\n");

  // A blank label gets a default name. In the second label the slash and the colon become dashes
  // and the control character a blank, which leaves three blanks before Q3. The third is cut from
  // 100 to 80 letters.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"   ", "Bericht"}, {"Plan a/b: \x01 Q3", "Plan a-b-   Q3"}, {std::string(100, 'L'), std::string(80, 'L')}};
  for (const auto& [label, safe] : labels) {
    const auto draft = exported(call("export_draft_markdown", {{"label", label}, {"content", ""}}));
    // Only the beginning is compared, because the seconds follow the label.
    EXPECT_TRUE(draft.filename().string().starts_with("parloom-entwurf-" + safe + "-")) << draft;
    EXPECT_EQ(testing::read_file(draft), "") << "empty content, empty file";
  }
}

// Files the user already has under the names an export of this second or the next ones would
// take, a dangling link among them: every one stays, and two exports in a row get two names.
TEST_F(Exports, AnExportOrReportNeverReplacesAFile) {
  struct Case {
    const char* name;
    std::string stem;  // the name before the seconds
    std::string extension;
    std::function<std::filesystem::path()> write;
  };
  // Turns a command and its arguments into a function to be called later. Both are captured by
  // copy, since the call happens long after this lambda has returned.
  const auto via = [this](std::string command, json args) {
    return [this, command, args] { return exported(call(command, args)); };
  };
  // The same promise is checked for different writers: text exports, the Word converter, the
  // digest and a report that is written without a command.
  const std::vector<Case> cases = {
      {"answer", "parloom-antwort-", ".md", via("export_answer_markdown", {{"content", "neu"}})},
      {"draft", "parloom-entwurf-Plan-", ".md", via("export_draft_markdown", {{"label", "Plan"}, {"content", "neu"}})},
      {"Word draft", "parloom-entwurf-Plan-", ".docx", via("export_draft_docx", {{"label", "Plan"}, {"html", "neu"}})},
      {"digest", "parloom-rueckblick-", ".md", via("export_digest_markdown", json::object())},
      {"report", "parloom-bericht-Plan-", ".md", [] { return std::filesystem::path(*reports::write_report_file("Plan", "neu")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, so files of the case before cannot take names or
    // satisfy a check.
    std::filesystem::remove_all(downloads());
    std::filesystem::create_directories(downloads());
    // Read before the export, so the seconds an export uses cannot lie before the first reserved
    // name.
    const std::int64_t now = core::now_epoch_seconds();
    std::vector<std::filesystem::path> mine;
    // Reserves four seconds from now on, because the clock may move on between here and the two
    // writes. For each second the plain name is a file and the name with -2 a dangling link, so an
    // export has to find yet another name.
    for (std::int64_t s = now; s <= now + 3; ++s) {
      const std::string stem = c.stem + std::to_string(s);
      mine.push_back(downloads() / (stem + c.extension));
      engine.home.write(mine.back().lexically_relative(engine.home.path()), "mine");
      mine.push_back(downloads() / (stem + "-2" + c.extension));
      // A plain existence check follows the link and reports nothing there, although the name is
      // taken. Opening it for writing could create the target.
      std::filesystem::create_symlink(engine.home.path() / "nowhere", mine.back());
    }
    const std::filesystem::path first = c.write();
    const std::filesystem::path second = c.write();
    // Two exports within one second start from the same name, so the second must not overwrite the
    // first.
    EXPECT_NE(first, second);
    for (const auto& path : {first, second}) {
      EXPECT_EQ(path.parent_path(), downloads());
      EXPECT_TRUE(path.filename().string().starts_with(c.stem)) << path;
      EXPECT_EQ(std::count(mine.begin(), mine.end(), path), 0) << path;
      // Content in the file shows that the name was not only reserved but also written.
      EXPECT_FALSE(testing::read_file(path).empty()) << path;
    }
    // Files sit at the even positions and links at the odd ones, as the loop above added them in
    // pairs.
    for (std::size_t i = 0; i < mine.size(); i += 2) EXPECT_EQ(testing::read_file(mine[i]), "mine") << mine[i];
    for (std::size_t i = 1; i < mine.size(); i += 2) EXPECT_TRUE(std::filesystem::is_symlink(mine[i])) << mine[i];
    EXPECT_FALSE(std::filesystem::exists(engine.home.path() / "nowhere")) << "no link is followed";
  }
}

TEST_F(Exports, WordDocumentThroughTheConverter) {
  // The converter is given the HTML as a file in the temporary folder, which has to be gone after
  // a success and after a failure.
  const auto docx = exported(call("export_draft_docx", {{"label", "Angebot"}, {"html", "<h1>Angebot</h1><p>Text</p>"}}));
  EXPECT_TRUE(docx.filename().string().starts_with("parloom-entwurf-Angebot-")) << docx;
  EXPECT_EQ(docx.extension(), ".docx");
  EXPECT_EQ(testing::read_file(docx).substr(0, 2), "PK") << "a ZIP container";
  EXPECT_TRUE(temp_dir_empty()) << "the HTML source is gone";

  // An empty value makes the converter fail without a message, so the fallback text appears. With
  // a message, as in the next call, its trimmed text is the error.
  engine.env.set("PARLOOM_STANDIN_TEXTUTIL_FAIL", "");
  EXPECT_EQ(call("export_draft_docx", {{"label", ""}, {"html", "x"}}), std::unexpected(std::string("textutil fehlgeschlagen")));
  engine.env.set("PARLOOM_STANDIN_TEXTUTIL_FAIL", "  Datei beschädigt\n");
  EXPECT_EQ(call("export_draft_docx", {{"label", ""}, {"html", "x"}}), std::unexpected(std::string("Datei beschädigt")));
  EXPECT_TRUE(temp_dir_empty()) << "no HTML left behind after a failure";
  const auto in_downloads = std::distance(std::filesystem::directory_iterator(downloads()), {});
  // The one file is the document from the start of this test.
  EXPECT_EQ(in_downloads, 1) << "a failed conversion leaves no empty document";

  // Now the converter cannot be started at all, which is reported differently from a converter
  // that ran and failed.
  engine.env.set("PARLOOM_TOOLS_DIR", (engine.home.path() / "no-tools").string());
  const auto missing = call("export_draft_docx", {{"label", ""}, {"html", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("textutil-Start fehlgeschlagen: ")) << missing.error();
  EXPECT_TRUE(temp_dir_empty());
}

TEST(ExtractAnswer, TheAnswerTextOrTheTrimmedOutput) {
  // Only a text in the answer member is taken out, and its blanks are kept. A number, null, an
  // array or plain text gives back the whole output, trimmed at both ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"answer":"  Ja.\n","citations":["a"]} )", "  Ja.\n"},
      {R"({"answer":42})", R"({"answer":42})"},
      {" {\"answer\":null}\n", "{\"answer\":null}"},
      {"  Nur Text \n", "Nur Text"},
      {R"(["answer"])", R"(["answer"])"},
      {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(extract_answer(raw), expected) << raw;
}

TEST(RunThink, OutputAsReadOrTheFailure) {
  ScriptedEngine engine;
  engine.profiles({{"a", "Alpha"}, {"b", "Beta"}});
  parloom::testing::RecordingAppHandle app;
  // Unlike a question through the slot, an empty stdout with exit 0 is a success here. A failure
  // reports the trimmed stderr, or a fixed text when there is none, and ignores stdout.
  const std::vector<std::tuple<nlohmann::json, std::expected<std::string, std::string>>> cases = {
      {{{"stdout", "  Antwort \n"}}, "  Antwort \n"},
      {{{"stdout", ""}}, ""},
      {{{"stdout", "x"}, {"stderr", "  kaputt\n"}, {"exit", 3}}, std::unexpected(std::string("kaputt"))},
      {{{"stdout", "x"}, {"exit", 1}}, std::unexpected(std::string("think fehlgeschlagen"))},
  };
  for (const auto& [plan, expected] : cases) {
    // The plan is set for the second profile, so an answer from the default one would not match.
    engine.answer("b", plan);
    EXPECT_EQ(run_think(app, "b", "Was ist neu?"), expected) << plan.dump();
  }
  EXPECT_EQ(engine.calls().at(0)["argv"], nlohmann::json({"--think", "Was ist neu?"}));
}

}  // namespace
}  // namespace parloom::brain
