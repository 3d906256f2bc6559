#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "app/lib.h"
#include "app/state.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/process.h"
#include "meetings/transcribe.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/download_host.h"
#include "support/health_fixture.h"
#include "support/llama_home.h"
#include "support/local_server.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::transcribe {
namespace {

using nlohmann::json;
using parloom::testing::DownloadHost;
using parloom::testing::HealthFixture;
using parloom::testing::RecordingAppHandle;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

// The three answers are independent of each other: the last case reports a running server with no
// binary installed, and the middle one has a model file but no projector, so "model" stays false.
// A 503 shows that something listens, which is not enough for "running".
TEST(TranscribeStatus, ModelNeedsBothFilesAndRunningNeedsHealth200) {
  struct Case {
    std::vector<std::string> files;
    // HTTP status the health probe gets to see; "000" is what curl prints when no response
    // arrived.
    std::string code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "000", R"({"binary":false,"model":false,"running":false})"},
      {{"bin/llama-server", "models/voxtral-mini-3b.gguf"}, "503",
       R"({"binary":true,"model":false,"running":false})"},
      {{"models/voxtral-mini-3b-mmproj.gguf", "models/voxtral-mini-3b.gguf"}, "200",
       R"({"binary":false,"model":true,"running":true})"},
  };
  for (const auto& c : cases) {
    TempHome home;
    HealthFixture servers(home, {{port, c.code}});
    // The files are empty, so their presence alone decides the answer, not their size or content.
    for (const auto& f : c.files) home.write("Library/Application Support/de.halvard.parloom/llama/" + f, "");
    EXPECT_EQ(core::to_json_text(core::codec::encode(status())), c.expected) << c.expected;
    // One status call costs exactly one health request, even in the case where nothing is
    // installed.
    EXPECT_EQ(servers.requests(), std::vector<std::vector<std::string>>{HealthFixture::health_request(port)});
  }
}

// Flattens both outcomes into one string so that a table can hold them side by side. The prefix
// keeps an empty transcript ("text:") apart from an error with an empty message ("error:").
std::string shown(const std::expected<std::string, std::string>& result) {
  return result ? "text:" + *result : "error:" + result.error();
}

// The braces matter: the extra level around "message" makes "choices" an array with one object in
// it. The content is a json value rather than a string so that a case can also pass a number.
json answer_with(const json& content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }

// The order of the steps shows in the cases: trim, take off one pair of each kind of quote, then
// compare the whole rest with the silence markers. A marker inside quotes is therefore dropped,
// while "(Stille)." with its full stop stays as spoken text. A single quote character is no pair
// and stays too.
TEST(TranscribeExtractText, UnwrapsQuotesOnceAndDropsSilenceMarkers) {
  // In the nested case the outer straight quotes go first, then the single ones, which leaves "x"
  // in straight quotes because that kind has had its turn. The later rows set the precedence:
  // string content wins over an error object, an error counts only when its message is a string,
  // and everything else is an unexpected answer, including a top level that is no object.
  const std::vector<std::pair<json, std::string>> cases = {
      {answer_with("  \"\u201EGuten Morgen\u201C\"  "), "text:Guten Morgen"},
      {answer_with("  Hallo Welt \n"), "text:Hallo Welt"},
      {answer_with("\"\""), "text:"},
      {answer_with("\""), "text:\""},
      {answer_with("   "), "text:"},
      {answer_with("(Stille)"), "text:"},
      {answer_with("'(SILENCE)'"), "text:"},
      {answer_with("\"(empty)\""), "text:"},
      {answer_with("(leer)"), "text:"},
      {answer_with("(Stille)."), "text:(Stille)."},
      {answer_with("\"'\"x\"'\""), "text:\"x\""},  // each kind of quote goes once
      {answer_with("\u201E\u201C"), "text:"},
      {answer_with("\u201E"), "text:\u201E"},
      {answer_with("''"), "text:"},
      {{{"choices", {{{"message", {{"content", "Satz"}}}}}}, {"error", {{"message", "x"}}}}, "text:Satz"},
      {{{"error", {{"message", "kaputt"}}}}, "error:Transkription fehlgeschlagen: kaputt"},
      {{{"choices", {{{"message", {{"content", nullptr}}}}}}, {"error", {{"message", "leer"}}}},
       "error:Transkription fehlgeschlagen: leer"},
      {{{"choices", json::array()}}, "error:unerwartete Antwort des Transkriptions-Servers"},
      {{{"choices", json::array()}, {"error", {{"message", 5}}}}, "error:unerwartete Antwort des Transkriptions-Servers"},
      {answer_with(42), "error:unerwartete Antwort des Transkriptions-Servers"},
      {json::array(), "error:unerwartete Antwort des Transkriptions-Servers"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(shown(extract_text(answer)), expected) << answer.dump();
}

// German is the fallback for every language here but "en" and "en-GB". The match is
// case-sensitive, so "EN" gets the German instruction, and "e" is too short to match.
TEST(TranscribeRequest, InstructionByLanguageAndTheCompactSortedBody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Transcribe this audio."},      {"en-GB", "Transcribe this audio."},
      {"EN", "Transkribiere dieses Audio."}, {"e", "Transkribiere dieses Audio."},
      {"de", "Transkribiere dieses Audio."}, {"fr", "Transkribiere dieses Audio."},
      {"it", "Transkribiere dieses Audio."}, {"es", "Transkribiere dieses Audio."},
      {"", "Transkribiere dieses Audio."},
  };
  for (const auto& [language, instruction] : cases) EXPECT_EQ(instruction_for(language), instruction) << language;
  // The whole body is compared as text, which pins the sorted keys, the audio part ahead of the
  // instruction, and the temperature written as 0.0 rather than 0.
  EXPECT_EQ(core::to_json_text(chunk_request("UklGRg==", "en")),
            R"({"max_tokens":768,"messages":[{"content":[{"input_audio":{"data":"UklGRg==","format":"wav"},)"
            R"("type":"input_audio"},{"text":"Transcribe this audio.","type":"text"}],"role":"user"}],)"
            R"("temperature":0.0})");
}

TEST(TranscribeWav, HeaderAndPaddedBase64) {
  // "RIFF", 36 + 1, "WAVE", "fmt ", 16, PCM, mono, 16000, 32000, 2, 16, "data", 1, then the byte.
  EXPECT_EQ(wav_base64("A"), "UklGRiUAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQEAAABB");
  // 56 base64 characters stand for 42 bytes, so the rest begins with the last two bytes of the
  // 44-byte header, both zero, followed by the payload. Two payload bytes make 46 in all, one more
  // than a multiple of three, hence "=="; three make 47 and need a single "=".
  EXPECT_EQ(wav_base64("AB").substr(56), "AABBQg==");
  EXPECT_EQ(wav_base64("ABC").substr(56), "AABBQkM=");
}

// The ranges are half-open byte offsets. At 32000 bytes per second, 640000 bytes are 20 s and
// 160000 bytes are 5 s. A tail shorter than 5 s joins the piece before it: 799999 leaves 159999
// over and stays whole, while 800000 leaves exactly 160000 and is split.
TEST(TranscribeChunkPcm, TwentySecondPiecesWithAShortTailJoined) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // With 1408000 bytes the cut at 1280000 would leave 128000, so the second piece runs on to the
  // end and is 768000 bytes long. Code that sizes anything by a piece has to allow for just under
  // 25 s, not 20.
  const std::vector<std::pair<std::size_t, Ranges>> cases = {
      {1, {{0, 1}}},
      {640000, {{0, 640000}}},
      {640001, {{0, 640001}}},
      {700000, {{0, 700000}}},
      {799999, {{0, 799999}}},
      {800000, {{0, 640000}, {640000, 800000}}},
      {960000, {{0, 640000}, {640000, 960000}}},
      {1300000, {{0, 640000}, {640000, 1300000}}},
      {1408000, {{0, 640000}, {640000, 1408000}}},
      {1440000, {{0, 640000}, {640000, 1280000}, {1280000, 1440000}}},
  };
  // The ranges must cover the input without gap or overlap, since audio between two ranges would
  // be missing from the transcript.
  for (const auto& [size, ranges] : cases) EXPECT_EQ(chunk_pcm(size), ranges) << size;
}

// ---- the server on 8768 and its requests, against the stand-ins ------------------------------

// `ms` milliseconds of 16 kHz audio: silence or a loud square wave.
std::string wav_b64(int ms, bool loud) {
  std::string pcm;
  // Sixteen samples make a millisecond, at two bytes each, so 500 ms give 16000 bytes. The loud
  // wave switches between 0 and 0x1f40 (8000), low byte first, every 20 samples, which is 400 Hz.
  // The explicit lengths are needed for the silent samples, whose zero bytes would end a C string.
  for (int s = 0; s < ms * 16; ++s) pcm += loud && (s / 20) % 2 ? std::string("\x40\x1f", 2) : std::string(2, '\0');
  return wav_base64(pcm);
}

// Gives each test a home of its own with the request log and the temp directory inside it, so that
// what was sent and what was left behind can be checked without seeing other programs' files.
class TranscribeServerTestBase : public parloom::testing::LlamaHome {
 protected:
  TranscribeServerTestBase() {
    env_.set("PARLOOM_STANDIN_LLAMA_REQUEST_LOG", (home_.path() / "requests.log").string());
    env_.set("TMPDIR", (home_.path() / "tmp").string());
    // TMPDIR only names the directory; it has to exist before something creates a file in it, and
    // temp_is_empty would throw without it.
    std::filesystem::create_directories(home_.path() / "tmp");
    env_.unset("PARLOOM_STANDIN_LLAMA_CHAT");
    env_.unset("PARLOOM_STANDIN_LLAMA_TRANSCRIPT");
  }

  void SetUp() override {
    // The port is fixed, so another program on it makes these tests meaningless rather than
    // failed. An empty reason means the port could be claimed.
    if (const auto why = claim_ports({port}); !why.empty()) GTEST_SKIP() << why;
  }

  static bool healthy() { return llama::http_code(llama::health_url(port)) == 200; }

  void install_everything() const { install_server_and({model_file, projector_file}); }

  // Holds only while no request or conversion is under way, so tests ask after the call has
  // returned.
  bool temp_is_empty() const { return std::filesystem::is_empty(home_.path() / "tmp"); }

};

// Empty on purpose: it gives these tests their own suite name, while the voice memo tests derive
// from the same base.
class TranscribeServerTest : public TranscribeServerTestBase {};


TEST_F(TranscribeServerTest, StartsWithTheProjectorReusesItsOwnServerAndStopsOnlyThat) {
  install_everything();
  TranscribeServer server;
  PARLOOM_ASSERT_STARTED(start_blocking(server), port);
  const auto starts = lines("llama.log");
  ASSERT_EQ(starts.size(), 1u);
  // The model option comes first because the pkill pattern checked below is "llama-server -m" plus
  // the model path. With the arguments in another order that pattern would no longer match a
  // leftover server.
  EXPECT_EQ(starts[0]["argv"],
            (json{"-m", llama::model_path(model_file).string(), "--mmproj", llama::model_path(projector_file).string(),
                  "--host", "127.0.0.1", "--port", "8768", "-c", "8192", "-ngl", "99", "--no-webui", "--jinja"}));
  // The full model path in the pattern keeps the kill away from llama-servers that were started
  // with other models.
  EXPECT_EQ(tool_calls("pkill"), (std::vector<json>{{"-f", "llama-server -m " + llama::model_path(model_file).string()}}));

  // A second object with an empty slot plays the part of a later run of the application that finds
  // the earlier server still up. It has no child of its own, so its stop has nothing to end.
  TranscribeServer next_run;
  ASSERT_EQ(error_of(start_blocking(next_run)), "");
  EXPECT_EQ(lines("llama.log").size(), 1u) << "a healthy own server is used as it is";
  stop(next_run);
  EXPECT_TRUE(answers_soon(port)) << "a server this run did not start is left running";

  stop(server);
  EXPECT_FALSE(alive(starts[0]["pid"].get<pid_t>()));
  EXPECT_FALSE(healthy());
}

TEST_F(TranscribeServerTest, AForeignServerIsRefusedAndAMissingProjectorStopsTheStart) {
  install_everything();
  home_.write("elsewhere/m.gguf", "GGUF");
  // The same program with nearly the same arguments, but a model outside the application's folder.
  // Being healthy and called llama-server is not enough to be taken for our own.
  auto foreign = core::ChildProcess::spawn(
      {.argv = {PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server", "-m", (home_.path() / "elsewhere/m.gguf").string(),
                "--mmproj", (home_.path() / "elsewhere/m.gguf").string(), "--host", "127.0.0.1", "--port", "8768",
                "-c", "8192", "-ngl", "99", "--no-webui", "--jinja"},
       .stdout_stream = core::Stream::null,
       .stderr_stream = core::Stream::null});
  ASSERT_TRUE(foreign);
  // Without this wait the start below could run before the port is taken and would then test
  // something else.
  ASSERT_TRUE(llama::wait_healthy(port, 20));
  TranscribeServer server;
  EXPECT_EQ(error_of(start_blocking(server)), "Port 8768 ist von einem anderen Programm belegt");
  EXPECT_EQ(shown(transcribe_chunk(server, wav_b64(100, true), "de")),
            "error:Port 8768 ist von einem anderen Programm belegt")
      << "no audio goes to a program we did not start";
  EXPECT_TRUE(lines("requests.log").empty());
  // The foreign server has to be dead and reaped before the second half, which expects a free port
  // and "running" as false.
  foreign->kill_group();
  foreign->wait();

  std::filesystem::remove(llama::model_path(projector_file));
  EXPECT_EQ(error_of(start_blocking(server)), "Transkriptions-Modell nicht vorhanden");
  // The count covers the whole test: of the three attempts to get a server, the two refused ones
  // ran no pkill.
  EXPECT_EQ(tool_calls("pkill").size(), 1u) << "the stray kill ran first";
  EXPECT_EQ(core::to_json_text(core::codec::encode(status())), R"({"binary":true,"model":false,"running":false})");
}

// Another account's program on 8768 answers 503, then 200: no meeting audio goes to it. The
// test's own listener stands in for it.
TEST_F(TranscribeServerTest, NoAudioGoesToAListenerThatIsNotOurServer) {
  install_everything();
  parloom::testing::LocalServer foreign(port);
  ASSERT_TRUE(foreign.listening());
  foreign.answer_first_with(503);
  TranscribeServer server;
  EXPECT_EQ(shown(transcribe_chunk(server, wav_b64(100, true), "de")),
            "error:Port 8768 ist von einem anderen Programm belegt");
  EXPECT_FALSE(status().running);
  EXPECT_TRUE(foreign.requests().empty());
  // No server of ours was launched either, since the port was already taken.
  EXPECT_TRUE(lines("llama.log").empty());
}

TEST_F(TranscribeServerTest, ATimeoutKillsTheChildAndEmptiesTheSlot) {
  install_everything();
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "never-ready");
  TranscribeServer server;
  // The server may still be starting when its second is over, too early to note its start.
  const auto children = parloom::testing::own_children();
  EXPECT_EQ(error_of(start_blocking(server, std::chrono::seconds(1))), "Transkriptions-Server nicht bereit (Timeout)");
  EXPECT_TRUE(parloom::testing::new_children(children).empty()) << "the server was killed and reaped";
  // The slot is shared between threads, so even a look at the child takes its mutex. An empty slot
  // is what lets a later start try again.
  std::lock_guard lock(server.slot.mutex);
  EXPECT_FALSE(server.slot.child.has_value());
}

TEST_F(TranscribeServerTest, ChunksAreTranscribedAndEveryAnswerIsJudged) {
  install_everything();
  TranscribeServer server;
  struct Case {
    const char* chat;
    const char* transcript;
    bool loud;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", nullptr, true, "text:Abschnitt 1: 500 ms"},
      {"", nullptr, false, "text:"},
      {"", "Guten Tag.", true, "text:Guten Tag."},
      {"quoted", "Zitat", true, "text:Zitat"},
      {"error", nullptr, true, "error:Transkription fehlgeschlagen: audio decoding failed"},
      {"html", nullptr, true, "error:unerwartete Antwort des Transkriptions-Servers"},
      {"empty-choices", nullptr, true, "error:unerwartete Antwort des Transkriptions-Servers"},
      {"slow", nullptr, true, "text:Abschnitt 1: 500 ms"},  // a model still thinking is waited for
  };
  // Set before the first start and left alone, since only the "slow" case makes use of it.
  env_.set("PARLOOM_STANDIN_LLAMA_SLOW_MS", "2500");
  PARLOOM_ASSERT_STARTED(start_blocking(server), port);
  for (const auto& c : cases) {
    env_.set("PARLOOM_STANDIN_LLAMA_CHAT", c.chat);
    if (c.transcript) {
      env_.set("PARLOOM_STANDIN_LLAMA_TRANSCRIPT", c.transcript);
    } else {
      env_.unset("PARLOOM_STANDIN_LLAMA_TRANSCRIPT");
    }
    stop(server);  // the stand-in takes its modes from the environment it starts with
    EXPECT_EQ(shown(transcribe_chunk(server, wav_b64(500, c.loud), "de")), c.expected) << c.chat;
    EXPECT_TRUE(temp_is_empty()) << "the request file goes after each request";
  }
  const auto requests = lines("requests.log");
  ASSERT_FALSE(requests.empty());
  // The first logged request belongs to the first case and shows the audio arriving whole: 500 ms
  // sent, 500 ms decoded.
  EXPECT_EQ(requests[0], (json{{"n", 1}, {"max_tokens", 768}, {"temperature", 0.0},
                               {"instruction", "Transkribiere dieses Audio."}, {"audio_ms", 500}}));

  stop(server);
  // Posting directly skips the step that starts a server, so with the server stopped the request
  // finds nobody listening.
  EXPECT_EQ(shown(post_chat_completion(chunk_request(wav_b64(100, true), "en"))),
            "error:Transkriptions-Server nicht erreichbar");
  EXPECT_TRUE(temp_is_empty()) << "also when curl failed";
}

// Three installs in a row on the same home: one with the projector present, one with only the
// projector missing, and one with nothing missing.
TEST_F(TranscribeServerTest, InstallFetchesOnlyWhatIsMissingInPhaseOrder) {
  DownloadHost host(home_.path());
  TranscribeServer server;
  const auto phases = [&] { return LlamaHome::phases(progress_event); };

  // A projector already there from an earlier, interrupted install.
  home_.write(llama::model_path(projector_file).lexically_relative(home_.path()), "GGUF");
  ASSERT_EQ(error_of(install_transcription(app_, server)), "");
  EXPECT_EQ(phases(), (std::vector<std::string>{"binary", "model"}));
  EXPECT_TRUE(host.gets(projector_url_path).empty());
  EXPECT_EQ(parloom::testing::read_file(llama::model_path(model_file)),
            parloom::testing::read_file(host.fixture(model_url_path)));

  std::filesystem::remove(llama::model_path(projector_file));
  ASSERT_TRUE(install_transcription(app_, server));
  // The event list grows over the whole test, so the first two phases come from the earlier
  // install and the second one added only "mmproj".
  EXPECT_EQ(phases(), (std::vector<std::string>{"binary", "model", "mmproj"}));
  // One download of the model over both installs, so the second run kept the file it found.
  EXPECT_EQ(host.gets(model_url_path).size(), 1u);

  const auto events = app_.events().size();
  ASSERT_TRUE(install_transcription(app_, server));
  EXPECT_EQ(app_.events().size(), events) << "with everything there nothing is fetched or reported";
  EXPECT_FALSE(healthy()) << "install starts nothing";
}

// The same bundled server can also answer for the synthesis, so whether a stop request takes
// effect depends on the chosen provider.
TEST_F(TranscribeServerTest, StopOnRequestSparesTheAnsweringModelAndStartUpNeedsEveryFile) {
  install_everything();
  // A fatal assertion returns from the function it stands in, so it needs this lambda to return
  // void. A failure leaves the lambda, not the test.
  const auto choose = [](const std::string& provider) {
    settings::Settings chosen;
    chosen.synthesis_provider = provider;
    ASSERT_TRUE(settings::write_settings_file(chosen));
  };
  auto server = std::make_shared<TranscribeServer>();
  PARLOOM_ASSERT_STARTED(start_blocking(*server), port);
  // Spaces around the name are ignored and the server is spared; "Bundled" with a capital is a
  // different value, and the stop goes through.
  choose(" bundled ");
  stop_transcription(*server);
  EXPECT_TRUE(answers_soon(port));
  choose("Bundled");
  stop_transcription(*server);
  EXPECT_FALSE(healthy());

  int handed = 0;
  // Runs the work at once on this thread, so its effect can be checked right after the call, and
  // counts how often any work was handed over.
  const auto background = [&](std::function<void()> work) {
    ++handed;
    work();
  };
  // One condition is broken at a time: first the right provider with a file missing, then all
  // files with another provider. Neither may hand over any work.
  std::filesystem::remove(llama::model_path(projector_file));
  choose("bundled");
  spawn_if_active(server, background);
  EXPECT_EQ(handed, 0) << "projector missing";
  home_.write(llama::model_path(projector_file).lexically_relative(home_.path()), "GGUF");
  choose("openai");
  spawn_if_active(server, background);
  EXPECT_EQ(handed, 0);

  // The setup hook starts it; the exit hook ends it and nothing starts afterwards.
  auto state = make_shared_state();
  choose("bundled");
  spawn_if_active(state->transcribe, background);
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(answers_soon(port));
  lib::on_exit({app_, *state});
  EXPECT_FALSE(healthy());
  EXPECT_FALSE(start_blocking(*state->transcribe));
}

// Nobody waits for the start that the setup hook hands to the background: what keeps it from
// running must be read in the log.
TEST_F(TranscribeServerTest, ABackgroundStartThatFailsSaysWhyInTheLog) {
  install_everything();
  settings::Settings chosen;
  chosen.synthesis_provider = "bundled";
  ASSERT_TRUE(settings::write_settings_file(chosen));
  // A server that dies at once is reported with the same text as one that does not become ready in
  // time.
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "crash");
  auto server = std::make_shared<TranscribeServer>();
  ::testing::internal::CaptureStderr();
  // The work runs inline because the captured stderr is read on the next line; on another thread
  // the message might come too late.
  spawn_if_active(server, [](std::function<void()> work) { work(); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The line break is part of the match, so nothing may follow the reason on its line, while other
  // output around it is allowed.
  EXPECT_NE(logged.find("parloom: transcription server: Transkriptions-Server nicht bereit (Timeout)\n"),
            std::string::npos)
      << logged;
}

// A worker whose work throws: here the runner's thread check throws at the first child any of the
// commands would start.
class TranscribeCommands : public ::testing::Test {
 protected:
  // The thread check is global to the process. Left in place, it would go on throwing in the tests
  // that come after.
  void TearDown() override { core::set_ui_thread_check({}, core::UiThreadChildren::reported); }
  TempHome home_;
};

TEST_F(TranscribeCommands, AFailedWorkerAnswersWithTheFailuresOwnTextButAChunkNamesItsTask) {
  const std::string failure = "kein Prozess mehr zu haben";
  parloom::testing::CommandHarness harness;
  core::set_ui_thread_check([failure]() -> bool { throw std::runtime_error(failure); },
                            core::UiThreadChildren::reported);
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Install and start pass the exception's text on as it is; a chunk puts its own prefix in front.
  // The empty audio does not matter, as the failure comes before anything is sent.
  const std::vector<Case> cases = {
      {"install_transcription", json::object(), failure},
      {"start_transcription", json::object(), failure},
      {"transcribe_chunk", {{"wavB64", ""}, {"language", "de"}}, "Transkriptions-Task fehlgeschlagen: " + failure},
  };
  for (const auto& c : cases) {
    const auto answer = harness.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace parloom::transcribe

// ---- voice memos ---------------------------------------------------------------------------------

#include "capture/pipeline.h"

namespace parloom::pipeline {
namespace {

using nlohmann::json;

// Voice memos made text on `server`, as the application hands the pipeline its transcriber.
MemoTranscriber memos_on(transcribe::TranscribeServer& server) {
  // The server is captured by reference and must outlive the returned function.
  return [&server](const std::string& memo, std::string_view language) {
    return transcribe::transcribe_memo(server, memo, language);
  };
}

std::filesystem::path fs_parent(const std::string& path) { return std::filesystem::path(path).parent_path(); }

// Writes the low byte first, so le(16000, 4) gives 80 3e 00 00. At most four bytes may be asked
// for, since shifting a 32-bit value further is undefined.
std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int b = 0; b < bytes; ++b) out += static_cast<char>((value >> (8 * b)) & 0xff);
  return out;
}
// The size field holds the length without the pad byte: a body of "abc" is stored with size 3 but
// takes four bytes, and a reader that forgets the pad lands one byte short of the next chunk.
std::string chunk(std::string_view id, std::string_view body) {
  return std::string(id) + le(static_cast<std::uint32_t>(body.size()), 4) + std::string(body) +
         (body.size() % 2 ? std::string(1, '\0') : "");
}
// Byte rate and block size are derived from the other three: 2 channels at 8000 Hz with 16 bits
// give 32000 bytes per second and 4 bytes per frame. The leading 1 marks PCM.
std::string fmt(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
  return chunk("fmt ", le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                           le(channels * bits / 8, 2) + le(bits, 2));
}
// The outer size counts "WAVE" and the chunks, but not the eight bytes of "RIFF" and the size
// itself, hence the 4.
std::string riff(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WAVE" + chunks;
}

// The cases also fix which complaint wins: header first, then missing data, then format, then
// empty data. A data chunk that claims 100 bytes but holds 4 counts as not found and is not cut
// down to fit. The format may come after the data, so the walk has to finish before the format is
// judged.
TEST(VoiceMemoWav, TheWalkFindsThePcmOrSaysWhy) {
  const std::string pcm = "\x01\x02\x03\x04";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {riff(fmt(1, 16000, 16) + chunk("data", pcm)), "pcm:4"},
      {riff(fmt(1, 16000, 16) + chunk("LIST", "abc") + chunk("data", pcm)), "pcm:4"},  // odd chunk, pad byte
      {riff(fmt(1, 16000, 16) + chunk("data", "ab") + chunk("data", pcm)), "pcm:4"},   // the later data counts
      {riff(chunk("data", pcm) + fmt(1, 16000, 16)), "pcm:4"},
      {"RIFF", "keine gueltige WAV-Datei"},
      {"RIFX" + le(4, 4) + "WAVE", "keine gueltige WAV-Datei"},
      {"RIFF" + le(4, 4) + "AVI ", "keine gueltige WAV-Datei"},
      {riff(fmt(1, 16000, 16)), "keine PCM-Daten in der WAV-Datei gefunden"},
      {riff(fmt(1, 16000, 16) + "data" + le(100, 4) + pcm), "keine PCM-Daten in der WAV-Datei gefunden"},
      {riff(chunk("data", pcm)), "unerwartetes Audioformat nach der Konvertierung"},
      {riff(fmt(2, 16000, 16) + chunk("data", pcm)), "unerwartetes Audioformat nach der Konvertierung"},
      {riff(fmt(1, 44100, 16) + chunk("data", pcm)), "unerwartetes Audioformat nach der Konvertierung"},
      {riff(fmt(1, 16000, 8) + chunk("data", pcm)), "unerwartetes Audioformat nach der Konvertierung"},
      {riff(fmt(1, 16000, 16) + chunk("data", "")), "Kein Sprachinhalt im Audio erkannt"},
  };
  for (const auto& [wav, expected] : cases) {
    const auto got = transcribe::memo_pcm(wav);
    EXPECT_EQ(got ? "pcm:" + std::to_string(got->size()) : got.error(), expected) << expected;
  }
  // The table compares only lengths, so this checks once that the bytes returned are the right
  // ones.
  EXPECT_EQ(*transcribe::memo_pcm(riff(fmt(1, 16000, 16) + chunk("data", pcm))), pcm);
}

TEST(VoiceMemoWav, MemosByExtensionAndPromptsByLanguage) {
  // Only the last suffix counts, in any case of letters. "/a/.wav" passes as well, although
  // std::filesystem's extension() would find none in such a name.
  for (const auto* memo : {"/a/x.m4a", "/a/x.MP3", "/a/x.WAV", "/a/.wav"}) EXPECT_TRUE(is_voice_memo(memo)) << memo;
  for (const auto* other : {"/a/x.aac", "/a/x.md", "/a/wav", "/a/x.wav.txt"}) EXPECT_FALSE(is_voice_memo(other)) << other;

  const auto english = transcribe::memo_request("QQ==", "en");
  EXPECT_EQ(english["max_tokens"], 1024);
  EXPECT_EQ(english["messages"][0]["role"], "system");
  EXPECT_TRUE(english["messages"][0]["content"].get<std::string>().starts_with("You are a pure transcription tool"));
  EXPECT_EQ(english["messages"][1]["content"][1]["text"], "Transcribe this audio verbatim.");
  // Unlike the chunk requests, memos come with a system message, and "system" as a language
  // setting falls back to German here.
  for (const auto* language : {"system", "de", "EN", ""}) {
    const auto german = transcribe::memo_request("QQ==", language);
    EXPECT_TRUE(german["messages"][0]["content"].get<std::string>().starts_with("Du bist ein reines")) << language;
    EXPECT_EQ(german["messages"][1]["content"][1]["text"], "Transkribiere dieses Audio wörtlich.") << language;
  }
  EXPECT_EQ(core::to_json_text(english["messages"][1]["content"][0]),
            R"({"input_audio":{"data":"QQ==","format":"wav"},"type":"input_audio"})");
}

class VoiceMemos : public transcribe::TranscribeServerTestBase {};

TEST_F(VoiceMemos, MemosBecomeTranscriptsDocumentsStayAndFailuresAreTheMemos) {
  install_everything();
  // 30 s of sound (two pieces), as an m4a that holds WAV data at 8 kHz stereo.
  const auto stereo = riff(fmt(2, 8000, 16) + chunk("data", std::string(960000, '\x40')));
  const auto memo = home_.write("in/Besprechung.m4a", stereo).string();
  // The same file name in another folder: both transcripts are called Besprechung.txt and would
  // overwrite each other in a common folder.
  const auto same_name = home_.write("in/other/Besprechung.wav", stereo).string();
  const auto document = home_.write("in/notiz.md", "# Notiz\n").string();
  const auto broken = home_.write("in/kaputt.mp3", "ID3 no wav here").string();
  // One second of zeros: valid audio that reaches the server and comes back without text, unlike
  // the empty data chunk below, which is rejected before that.
  const auto silent = home_.write("in/still.wav", riff(fmt(1, 16000, 16) + chunk("data", std::string(32000, '\0'))))
                          .string();
  const auto empty = home_.write("in/leer.wav", riff(fmt(1, 16000, 16) + chunk("data", ""))).string();

  transcribe::TranscribeServer server;
  // Results keep the order of the input with the failures taken out: the first memo, the document,
  // the second memo. The failures keep their order in a list of their own.
  const auto files = transcribe_memos(memos_on(server), {memo, document, broken, same_name, silent, empty});
  ASSERT_EQ(files.paths.size(), 3u);
  EXPECT_EQ(files.paths[1], document);
  EXPECT_NE(fs_parent(files.paths[0]), fs_parent(files.paths[2])) << "one folder per memo";
  for (const auto i : {0u, 2u}) {
    EXPECT_EQ(std::filesystem::path(files.paths[i]).filename(), "Besprechung.txt");
    EXPECT_EQ(std::filesystem::status(fs_parent(files.paths[i])).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // 960000 bytes at 32000 per second are 30 s, and still 960000 bytes after conversion to 16 kHz
  // mono. They are split at 640000 into 20 s and 10 s, and the two answers are joined with a
  // space.
  EXPECT_EQ(parloom::testing::read_file(files.paths[0]), "Abschnitt 1: 20000 ms Abschnitt 2: 10000 ms");
  // Maps each transcript back to its memo; the document has no entry because it was passed through
  // unchanged.
  EXPECT_EQ(files.transcripts, (TranscriptMap{{files.paths[0], memo}, {files.paths[2], same_name}}));
  ASSERT_EQ(files.failed_memos.size(), 3u);
  EXPECT_EQ(files.failed_memos[0].path, broken);
  EXPECT_EQ(files.failed_memos[0].reason, "Audiodatei konnte nicht gelesen werden (nicht unterstuetztes Format?)");
  EXPECT_EQ(files.failed_memos[1].reason, "Kein Sprachinhalt im Audio erkannt") << "silence in every piece";
  EXPECT_EQ(files.failed_memos[2].reason, "Kein Sprachinhalt im Audio erkannt") << "no PCM at all";

  // The eighth argument is an output path made up at run time, so it is copied from the call
  // itself and the comparison pins only the seven before it.
  EXPECT_EQ(tool_calls("afconvert").at(0),
            (json{"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", memo, tool_calls("afconvert").at(0)[7]}));
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "tmp")) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("parloom-memo-")) << entry.path();
    // The conversion prefix begins with the transcript prefix, so the check above would let a
    // leftover conversion pass.
    EXPECT_FALSE(entry.path().filename().string().starts_with("parloom-memo-conv-")) << "conversions are gone";
  }
  const auto requests = lines("requests.log");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["max_tokens"], 1024);
  EXPECT_EQ(requests[0]["audio_ms"], 20000);
  EXPECT_EQ(requests[1]["audio_ms"], 10000);
}

// Nothing is installed here on purpose. Conversion comes before the server start, so the first
// four modes fail with a converter or format reason, and only the readable file gets as far as the
// missing server.
TEST_F(VoiceMemos, ConverterFailuresAndAServerThatWillNotStartFailTheMemo) {
  const auto memo = home_.write("in/a.wav", riff(fmt(1, 16000, 16) + chunk("data", std::string(64000, '\x40'))))
                        .string();
  transcribe::TranscribeServer server;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fail", "Audiodatei konnte nicht gelesen werden (nicht unterstuetztes Format?)"},
      {"no-output", "Audiodatei konnte nicht gelesen werden (nicht unterstuetztes Format?)"},
      {"garbage", "keine gueltige WAV-Datei"},
      {"wrong-format", "unerwartetes Audioformat nach der Konvertierung"},
      {"odd-chunk", "llama-server nicht installiert"},  // read fine; then no server program
  };
  for (const auto& [mode, reason] : cases) {
    env_.set("PARLOOM_STANDIN_AFCONVERT_MODE", mode);
    const auto files = transcribe_memos(memos_on(server), {memo});
    EXPECT_TRUE(files.paths.empty()) << mode;
    ASSERT_EQ(files.failed_memos.size(), 1u) << mode;
    EXPECT_EQ(files.failed_memos[0].reason, reason) << mode;
  }
  // A program of that name on the PATH is not the system's converter and never gets the audio.
  const auto decoy = home_.write("path/afconvert", "#!/bin/sh\n: > \"$0.ran\"\n");
  std::filesystem::permissions(decoy, std::filesystem::perms::owner_all);
  // The tools directory now points to a folder that does not exist, and the decoy is the only
  // afconvert on the PATH. Had the decoy been run, it would have left a ".ran" file beside itself.
  env_.set(core::tools_dir_variable, (home_.path() / "no-tools").string());
  env_.set("PATH", decoy.parent_path().string());
  EXPECT_EQ(transcribe_memos(memos_on(server), {memo}).failed_memos.at(0).reason,
            "afconvert konnte nicht gestartet werden: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(decoy.string() + ".ran"));
  // A failed memo leaves neither a conversion nor an empty transcript folder behind.
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(VoiceMemos, ASessionPushesTheTranscriptUnderTheMemosNameAndDeletesIt) {
  install_everything();
  env_.set("FERRYDOCK_PYTHON", "python3");
  env_.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  env_.set("FERRYDOCK_STORE_DIR", (home_.path() / "brains").string());
  for (const char* name : {"FERRYDOCK_SESSION_SCENARIO", "FERRYDOCK_SCENARIO", "FERRYDOCK_SCENARIO_FLAGS",
                           "GBRAIN_NO_CONFIRM", "GBRAIN_URL"}) {
    env_.unset(name);
  }
  const auto memo = home_.write("in/Idee.wav", riff(fmt(1, 16000, 16) + chunk("data", std::string(64000, '\x40'))))
                        .string();
  const auto broken = home_.write("in/kaputt.m4a", "no wav").string();
  transcribe::TranscribeServer server;
  auto files = transcribe_memos(memos_on(server), {memo, broken});
  ASSERT_EQ(files.paths.size(), 1u);
  // Copied before the move into the session, as the path is needed at the end to check the
  // deletion.
  const auto transcript = files.paths[0];
  auto pipeline = std::make_shared<Pipeline>();
  const auto session = spawn_session(app_, pipeline, std::move(files), true, std::nullopt);
  ASSERT_TRUE(session);

  std::vector<json> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The list is rebuilt from the start in each round, so no event is counted twice. The loop
    // ends early once the last engine event is the session's end; otherwise the 60 s limit leads
    // into the assertions below.
    events.clear();
    for (const auto& e : app_.events()) {
      if (e.name == "engine-event") events.push_back(e.payload);
    }
    if (!events.empty() && events.back()["event"] == "session_done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "session_done");
  // The flags guard against a loop that checks nothing: without a "pushed" event the expectations
  // inside it would not run at all.
  bool failed_named = false, pushed_named = false;
  for (const auto& e : events) {
    if (e["event"] == "failed" && e["file"] == broken) failed_named = true;
    if (e["event"] == "pushed") {
      // The engine was given Idee.txt from a temporary folder, but the event must carry the path
      // and name of the user's own memo.
      EXPECT_EQ(e["file"], memo);
      EXPECT_EQ(e["name"], "Idee.wav");
      pushed_named = true;
    }
  }
  EXPECT_TRUE(failed_named);
  EXPECT_TRUE(pushed_named);
  // The reader deletes the transcripts right after it has sent the end event.
  const auto folder = fs_parent(transcript);
  // Waits up to 2 s (200 times 10 ms) for the folder rather than the file, because the folder can
  // only go once the transcript in it is deleted.
  for (int i = 0; i < 200 && std::filesystem::exists(folder); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(transcript));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the emptied folder goes too";
}

}  // namespace
}  // namespace parloom::pipeline
