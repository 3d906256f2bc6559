/*
 * Checks the path of a command from its name and JSON argument text to its answer. A dispatcher
 * over a small table of commands parses the arguments, runs the handler inline or on a pool
 * worker, and turns results, argument errors and exceptions into one answer. Value answers come
 * back on the thread that plays the UI thread, which has to run its queue to receive those from
 * workers; text answers arrive on the thread where the command ran. The encoder that cuts long
 * lists into slices is tested on its own.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/state.h"
#include "core/ipc.h"
#include "core/json_text.h"
#include "support/recording_app_handle.h"

namespace parloom::core::ipc {
namespace {

using namespace std::chrono_literals;

// Reads one argument of every kind, in this order, and echoes what it read.
Answer probe(const Args& args, Context&) {
  // The order of the reads is part of the tests: a bad argument ends the handler at its read, so
  // with several bad ones the first read here names the error.
  Value out;
  out["name"] = args.required<std::string>("name");
  out["flag"] = args.required<bool>("flag");
  out["count"] = args.required<std::uint32_t>("count");
  out["versionId"] = args.required<std::int64_t>("versionId");
  const auto session = args.optional<std::uint64_t>("session");
  // Absent and null both come out as null, so the echo shows that an optional argument was read
  // without a value.
  out["session"] = session ? Value(*session) : Value(nullptr);
  out["files"] = args.required<std::vector<std::string>>("files");
  out["bytes"] = args.required<std::vector<std::uint8_t>>("bytes");
  out["payload"] = args.required<json>("payload");
  return out;
}

// The members depend on their order. The dispatcher's initializer uses the app, the state and the
// pool, so it is declared after them; it is then also destroyed first, while what it refers to
// still exists.
struct Fixture : ::testing::Test {
  parloom::testing::RecordingAppHandle app;
  std::unique_ptr<SharedState> state = make_shared_state();
  ThreadPool pool{4};
  // Taken while the fixture is built, on the thread that also runs the test body. That thread
  // plays the UI thread, and the handlers and callbacks compare themselves with it.
  std::thread::id ui_thread = std::this_thread::get_id();
  std::vector<std::string> order;

  // The third field sends a sync command to a worker when it is true, as `waits` and `listed`
  // check by their thread. With false, a sync command runs inside dispatch itself. A second
  // handler, as in `listed`, serves the requests that want their answer as text.
  std::vector<Command> table() {
    return {
        {"probe", Mode::sync, false, probe},
        {"echo_async", Mode::async, false,
         [this](const Args& args, Context&) -> Answer {
           EXPECT_NE(std::this_thread::get_id(), ui_thread);
           return json(args.required<std::string>("text"));
         }},
        {"waits", Mode::sync, true,
         [this](const Args&, Context&) -> Answer {
           EXPECT_NE(std::this_thread::get_id(), ui_thread);
           return json("waited");
         }},
        {"fails", Mode::sync, false,
         [](const Args&, Context&) -> Answer { return std::unexpected("Profil nicht gefunden"); }},
        {"throws", Mode::sync, false,
         [](const Args&, Context&) -> Answer { throw std::runtime_error("boom"); }},
        {"nothing", Mode::sync, false, [](const Args&, Context&) -> Answer { return nullptr; }},
        // Answers its list as element texts where the answer goes out as text.
        {"listed", Mode::sync, true, [](const Args&, Context&) -> Answer { return Value::array({1, 2}); },
         [this](const Args& args, Context&) -> TextAnswer {
           EXPECT_NE(std::this_thread::get_id(), ui_thread);
           // Static because the answer refers to parts of this text and is put together after the
           // handler has returned.
           static const std::string texts = R"({"a":1}[2])";
           if (args.optional<bool>("fail").value_or(false)) return std::unexpected("kaputt");
           // The first element, {"a":1}, is 7 characters long and the rest is [2]; the joined
           // reply is [{"a":1},[2]].
           return ListText{{std::string_view(texts).substr(0, 7), std::string_view(texts).substr(7)}, nullptr};
         }},
    };
  }

  Dispatcher dispatcher{table(), Context{app, *state}, pool};

  // Dispatches and returns the answer, running "the UI thread" until it arrives.
  Answer call(const std::string& name, const std::string& args) {
    // Filled by the callback. An inline command sets it before dispatch returns, so the loop below
    // is skipped; an answer from a worker sets it when run_ui_queue runs the callback on this
    // thread.
    std::optional<Answer> got;
    dispatcher.dispatch({name, args, [&](const Answer& a) {
                           EXPECT_EQ(std::this_thread::get_id(), ui_thread);
                           got = a;
                         }});
    // Bounds the wait at 1000 rounds of up to 10 ms each, about ten seconds, so that a lost answer
    // fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !got; ++i) {
      app.wait_for_ui_work(10ms);
      app.run_ui_queue();
    }
    EXPECT_TRUE(got.has_value()) << name << " never answered";
    return got.value_or(std::unexpected("no answer"));
  }
};

// Holds every required argument and leaves out the optional session. The cases change single keys
// of it, so an error can come only from what they changed.
constexpr const char* valid_probe =
    R"({"name":"n","flag":true,"count":7,"versionId":-3,"files":["a","b"],"bytes":[0,255],)"
    R"("payload":{"k":[1]}})";

json with(const json& changes) {
  json args = json::parse(valid_probe);
  for (const auto& [key, value] : changes.items()) {
    // The text "<drop>" removes the key rather than setting it, which keeps a missing key apart
    // from a null one.
    if (value.is_string() && value.get<std::string>() == "<drop>") {
      args.erase(key);
    } else {
      args[key] = value;
    }
  }
  return args;
}

struct ArgCase {
  const char* what;
  json changes;
  std::string error;  // "" for success
};

// The number cases sit at the edges of their types: 4294967296 is one more than a u32 holds, 256
// one more than a byte holds, and 18446744073709551615 is the largest u64 and has to pass. A wrong
// kind of value reads "invalid type", a number out of range "invalid value". For a bad list item
// the message names the argument and the item's value, not its position.
TEST_F(Fixture, ArgumentErrors) {
  const std::vector<ArgCase> cases = {
      {"missing key", {{"name", "<drop>"}}, "command probe missing required key name"},
      {"first bad argument wins", {{"flag", "<drop>"}, {"count", "x"}},
       "command probe missing required key flag"},
      {"wrong type", {{"name", 5}},
       "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {"1.5 for a signed integer", {{"versionId", 1.5}},
       "invalid args `versionId` for command `probe`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"string for a signed integer", {{"versionId", "1"}},
       "invalid args `versionId` for command `probe`: invalid type: string \"1\", expected i64"},
      {"negative unsigned", {{"count", -1}},
       "invalid args `count` for command `probe`: invalid value: integer `-1`, expected u32"},
      {"above u32", {{"count", 4294967296}},
       "invalid args `count` for command `probe`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"null for a required key", {{"flag", nullptr}},
       "invalid args `flag` for command `probe`: invalid type: null, expected a boolean"},
      {"byte out of range", {{"bytes", {1, 256}}},
       "invalid args `bytes` for command `probe`: invalid value: integer `256`, expected u8"},
      {"list item of the wrong type", {{"files", {"a", 1}}},
       "invalid args `files` for command `probe`: invalid type: integer `1`, expected a string"},
      {"null for an optional argument", {{"session", nullptr}}, ""},
      {"optional argument given", {{"session", 18446744073709551615ull}}, ""},
      {"optional argument of the wrong type", {{"session", true}},
       "invalid args `session` for command `probe`: invalid type: boolean `true`, expected u64"},
      {"unknown keys ignored", {{"surplus", "x"}, {"Name", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call("probe", with(c.changes).dump());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      // Shows that the handler really ran and echoed its input, not just that no error came back.
      EXPECT_EQ((*answer)["name"], "n");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(Fixture, NumbersCountByValueWhateverTheirStorage) {
  // JSON built in memory keeps a non-negative int as signed; text always parses it as unsigned.
  json args = with({});
  args["count"] = static_cast<std::int64_t>(7);
  args["session"] = static_cast<std::int64_t>(9);
  const auto answer = call("probe", args.dump());
  ASSERT_TRUE(answer) << answer.error();
  // Built straight from the JSON in memory. The call above went through text, where the signed 7
  // is parsed again as unsigned, so only this path meets the signed storage.
  const Args direct("probe", args);
  EXPECT_EQ(direct.required<std::uint32_t>("count"), 7u);
  EXPECT_EQ(direct.optional<std::uint64_t>("session"), 9u);
  args["count"] = static_cast<std::int64_t>(-7);
  // Without the dispatcher in between, the bad argument shows as the exception itself; through
  // call it would be an error text.
  EXPECT_THROW(Args("probe", args).required<std::uint32_t>("count"), ArgumentError);
}

TEST_F(Fixture, OptionalArgumentIsAbsentWhenNullOrMissing) {
  // "<drop>" makes with() erase the key, so the second round covers the missing argument and the
  // first the null one.
  for (const json& session : {json(nullptr), json("<drop>")}) {
    const auto answer = call("probe", with({{"session", session}}).dump());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE((*answer)["session"].is_null());
  }
}

TEST_F(Fixture, NamesAreMatchedExactly) {
  for (const std::string name : {"Get_Settings", "PROBE", "probe ", "", "prob"}) {
    // The arguments lack everything `probe` requires. If a near match such as "PROBE" were
    // accepted, the error would be about a missing key and the comparison below would fail.
    const auto answer = call(name, "{}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

TEST_F(Fixture, AnswersCarryResultsAndErrorsUnchanged) {
  EXPECT_EQ(call("fails", "{}").error(), "Profil nicht gefunden");
  EXPECT_EQ(*call("nothing", "{}"), Value(nullptr));
  EXPECT_EQ(*call("echo_async", R"({"text":"hallo"})"), Value("hallo"));
  EXPECT_EQ(call("echo_async", "{}").error(), "command echo_async missing required key text");
  // Empty argument text is accepted for a command that reads no arguments.
  EXPECT_EQ(*call("waits", ""), Value("waited"));
  // An exception from a handler becomes an error answer that names the command and carries the
  // exception's text.
  EXPECT_EQ(call("throws", "{}").error(), "interner Fehler in throws: boom");
}

TEST_F(Fixture, InlineSyncAnswersBeforeDispatchReturnsOthersLater) {
  bool answered = false;
  // `nothing` is sync and needs no worker, so the callback has run by the time dispatch returns.
  dispatcher.dispatch({"nothing", "{}", [&](const Answer&) { answered = true; }});
  EXPECT_TRUE(answered);

  for (const char* name : {"echo_async", "waits"}) {
    answered = false;
    dispatcher.dispatch({name, R"({"text":"x"})", [&](const Answer&) { answered = true; }});
    // This is no race with the worker: even if the handler is already done, its callback waits in
    // the UI queue, which is not run before the loop below.
    EXPECT_FALSE(answered) << name << " answered on the dispatching thread";
    for (int i = 0; i < 1000 && !answered; ++i) {
      app.wait_for_ui_work(10ms);
      app.run_ui_queue();
    }
    EXPECT_TRUE(answered);
  }
}

// Dispatches a request that wants its answer as text; returns the reply and the thread it came on.
std::pair<Reply, std::thread::id> call_for_text(Dispatcher& dispatcher, const std::string& name,
                                                const std::string& args) {
  std::promise<std::pair<Reply, std::thread::id>> answered;
  // The promise serves both ways of answering: an inline command fulfils it before dispatch
  // returns, a worker some time later, and the future holds the reply in either case.
  auto future = answered.get_future();
  Request request{name, args, {}};
  // Only the text callback is set; the one for values stays empty, which is what asks for text.
  // The thread is recorded inside the callback, since that is where the reply is handed over.
  request.respond_text = [&](Reply reply) { answered.set_value({std::move(reply), std::this_thread::get_id()}); };
  dispatcher.dispatch(std::move(request));
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name << " never answered";
  return future.get();
}

TEST_F(Fixture, TextAnswersAreBuiltAndHandedOverWhereTheCommandRan) {
  struct Case {
    const char* name;
    const char* args;
    bool on_worker;
    Reply reply;
  };
  // Errors are JSON strings too, with their quotes, and ok tells them from results. An unknown
  // name is answered inline, while broken arguments for `listed` are reported from the worker,
  // where that command parses them.
  const Case cases[] = {
      {"nothing", "{}", false, {true, {"null"}}},
      {"fails", "{}", false, {false, {R"("Profil nicht gefunden")"}}},
      {"unknown", "{}", false, {false, {R"("Command unknown not found")"}}},
      {"echo_async", R"({"text":"hallo"})", true, {true, {R"("hallo")"}}},
      {"waits", "{}", true, {true, {R"("waited")"}}},
      {"listed", "{}", true, {true, {R"([{"a":1},[2]])"}}},
      {"listed", R"({"fail":true})", true, {false, {R"("kaputt")"}}},
      {"listed", R"({"fail":1})", true,
       {false, {R"("invalid args `fail` for command `listed`: invalid type: integer `1`, expected a boolean")"}}},
      {"listed", "{", true, {false, {}}},  // the parser's message, checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const auto [reply, thread] = call_for_text(dispatcher, c.name, c.args);
    EXPECT_EQ(thread == ui_thread, !c.on_worker);
    EXPECT_EQ(reply.ok, c.reply.ok);
    // No expected slices marks the case whose message ends in the parser's own words; only the
    // part before them is compared, including the opening quote of the JSON string.
    if (c.reply.slices.empty()) {
      ASSERT_EQ(reply.slices.size(), 1u);
      EXPECT_TRUE(reply.slices[0].starts_with(R"("invalid args for command `listed`: )")) << reply.slices[0];
    } else {
      EXPECT_EQ(reply.slices, c.reply.slices);
    }
  }
  // Nothing went through the UI thread's queue on the way.
  EXPECT_FALSE(app.wait_for_ui_work(0ms));
  // The same command still answers its value where the value is wanted.
  EXPECT_EQ(*call("listed", "{}"), Value::array({1, 2}));
}

TEST(EncodeReply, LongListsAreCutIntoSlicesOfWholeElements) {
  Value list = Value::array();
  // The names are 0 to 6 characters long in turn, so the elements differ in size and the cuts do
  // not fall at a regular distance.
  for (int i = 0; i < 50; ++i) list.push_back(Value{{"id", i}, {"name", std::string(static_cast<std::size_t>(i % 7), 'x')}});
  struct Case {
    const char* what;
    Answer answer;
    std::size_t limit;
    std::size_t slices;
  };
  // A slice count of 0 stands for more than one slice, where the exact number does not matter.
  // With a limit of 1 every element is already too long and gets a slice of its own, hence 50.
  // Only lists are cut: an object or a text stays whole even far beyond the limit.
  const Case cases[] = {
      {"a list under the limit", list, 1 << 20, 1},
      {"a list over the limit", list, 200, 0},
      {"a limit below one element", list, 1, 50},
      {"an empty list", Value::array(), 1, 1},
      {"an object, however long", Value{{"text", std::string(5000, 'y')}}, 10, 1},
      {"a text", Value("kurz"), 1, 1},
      {"an error", std::unexpected(std::string("Fehler")), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = encode_reply(c.answer, c.limit);
    EXPECT_EQ(reply.ok, c.answer.has_value());
    if (c.slices != 0) {
      EXPECT_EQ(reply.slices.size(), c.slices);
    } else {
      EXPECT_GT(reply.slices.size(), 1u);
    }
    // An error is encoded like a text value, so it can be compared in the same way.
    const Value whole = c.answer ? *c.answer : Value(c.answer.error());
    if (reply.slices.size() == 1) {
      EXPECT_EQ(reply.slices[0], core::to_json_text(whole));
      continue;
    }
    Value joined = Value::array();
    for (const auto& slice : reply.slices) {
      const auto part = Value::parse(slice);
      ASSERT_TRUE(part.is_array());
      ASSERT_FALSE(part.empty());
      // The limit is soft, because elements are never split: a slice may pass it by its last
      // element and one character. With a limit of 1 the first slice is [{"id":0,"name":""}], 20
      // characters, which is exactly 1 + 18 + 1.
      EXPECT_LE(slice.size(), c.limit + core::to_json_text(part.back()).size() + 1);
      for (const auto& element : part) joined.push_back(element);
    }
    // Each slice is a complete array, and joining them in order gives back the list with no
    // element lost, doubled or moved.
    EXPECT_EQ(joined, whole);
  }
}

TEST_F(Fixture, LoneSurrogateEscapeReadsAsReplacementCharacter) {
  // In `text` a high surrogate stands alone and becomes U+FFFD, the bytes EF BF BD. The key `ok`
  // holds a full pair and an escaped backslash followed by plain letters; neither may break the
  // parsing.
  const auto answer = call("echo_async", R"({"text":"cut \ud83d","ok":"\ud83d\ude00 \\ud83d"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Value("cut \xEF\xBF\xBD"));
}

TEST_F(Fixture, MalformedArgumentTextIsAnErrorNotACrash) {
  const auto answer = call("probe", "{not json");
  ASSERT_FALSE(answer);
  // Only the beginning is compared, as the rest is the parser's own message.
  EXPECT_TRUE(answer.error().starts_with("invalid args for command `probe`: ")) << answer.error();
}

// An argument nested deeper than the limit is refused before any handling, inline and on a
// worker: copying or writing it would go down every level, and 100,000 of them end the program.
TEST_F(Fixture, DeeplyNestedArgumentsAreRefusedAndTheDispatcherGoesOn) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto probe_with = [](const std::string& payload) {
    std::string args = valid_probe;
    // 9 is the length of {"k":[1]}, the payload that is swapped for the nested one.
    args.replace(args.find(R"({"k":[1]})"), 9, payload);
    return args;
  };
  const std::string refused = "nested deeper than 256 levels";
  EXPECT_EQ(call("probe", probe_with(nested(100'000))), Answer(std::unexpected("invalid args for command `probe`: " + refused)));
  // The handler never reads `deep`; the text is refused as a whole, whichever keys the command
  // uses.
  EXPECT_EQ(call("echo_async", R"({"text":"x","deep":)" + nested(100'000) + "}"),
            Answer(std::unexpected("invalid args for command `echo_async`: " + refused)));
  // The argument object is the first level.
  EXPECT_TRUE(call("probe", probe_with(nested(255))));
  // 255 levels inside the argument object make 256, which is allowed; 256 make 257 and are
  // refused.
  EXPECT_FALSE(call("probe", probe_with(nested(256))));
  // Brackets in strings are text.
  EXPECT_EQ(call("echo_async", R"({"text":")" + std::string(1000, '[') + R"(\"{"})"),
            Answer(Value(std::string(1000, '[') + "\"{")));
  EXPECT_EQ(call("echo_async", R"({"text":"still here"})"), Answer(Value("still here")));
}

TEST(DispatcherTable, DuplicateNamesAreRefused) {
  parloom::testing::RecordingAppHandle app;
  const auto state = make_shared_state();
  ThreadPool pool{1};
  auto noop = [](const Args&, Context&) -> Answer { return nullptr; };
  // The modes differ on purpose: the name alone has to be unique, and the table is refused at
  // construction, before any dispatch.
  EXPECT_THROW(Dispatcher({{"a", Mode::sync, false, noop}, {"a", Mode::async, false, noop}},
                          Context{app, *state}, pool),
               std::logic_error);
}

}  // namespace
}  // namespace parloom::core::ipc
