#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json_text.h"
#include "lib.h"
#include "settings.h"
#include "state.h"
#include "support/download_host.h"
#include "support/health_fixture.h"
#include "support/llama_home.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "transcribe.h"

namespace parloom::transcribe {
namespace {

using nlohmann::json;
using parloom::testing::DownloadHost;
using parloom::testing::HealthFixture;
using parloom::testing::RecordingAppHandle;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

TEST(TranscribeStatus, ModelNeedsBothFilesAndRunningNeedsHealth200) {
  struct Case {
    std::vector<std::string> files;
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
    // A new home per case keeps the files of one case from counting in the next.
    TempHome home;
    HealthFixture servers(home, {{port, c.code}});
    for (const auto& f : c.files) home.write("Library/Application Support/de.halvard.parloom/llama/" + f, "");
    EXPECT_EQ(core::to_json_text(core::codec::encode(status())), c.expected) << c.expected;
    // Exactly one health request is expected in each case, even when neither binary nor model is
    // installed.
    EXPECT_EQ(servers.requests(), std::vector<std::vector<std::string>>{HealthFixture::health_request(port)});
  }
}

// Folds both outcomes into one string for the tables. The prefix keeps an empty transcript,
// "text:", apart from an empty error, "error:".
std::string shown(const std::expected<std::string, std::string>& result) {
  return result ? "text:" + *result : "error:" + result.error();
}

// The brace depth matters: the extra pair around the message object makes "choices" an array with
// one element, where one pair less would make it an object.
json answer_with(const json& content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }

TEST(TranscribeExtractText, UnwrapsQuotesOnceAndDropsSilenceMarkers) {
  // Whitespace goes first, then at most one pair of each kind of quote, then a marker that is the
  // whole text. So "'"x"'" loses the outer double quotes and the single quotes but keeps the inner
  // double quotes. A lone quote has no partner and stays, and "(Stille)." stays because of its
  // full stop. Usable content wins over an error entry; null content falls through to the error,
  // whose message must be a string.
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

TEST(TranscribeRequest, InstructionByLanguageAndTheCompactSortedBody) {
  // The match is on a leading lower-case "en": "en-GB" selects English, while "EN", the too short
  // "e" and an empty language get the German instruction.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Transcribe this audio."},      {"en-GB", "Transcribe this audio."},
      {"EN", "Transkribiere dieses Audio."}, {"e", "Transkribiere dieses Audio."},
      {"de", "Transkribiere dieses Audio."}, {"fr", "Transkribiere dieses Audio."},
      {"it", "Transkribiere dieses Audio."}, {"es", "Transkribiere dieses Audio."},
      {"", "Transkribiere dieses Audio."},
  };
  for (const auto& [language, instruction] : cases) EXPECT_EQ(instruction_for(language), instruction) << language;
  // The comparison is on exact text, so key order counts; nlohmann::json sorts object keys by
  // default. The temperature must keep its decimal point.
  EXPECT_EQ(core::to_json_text(chunk_request("UklGRg==", "en")),
            R"({"max_tokens":768,"messages":[{"content":[{"input_audio":{"data":"UklGRg==","format":"wav"},)"
            R"("type":"input_audio"},{"text":"Transcribe this audio.","type":"text"}],"role":"user"}],)"
            R"("temperature":0.0})");
}

TEST(TranscribeChunkPcm, TwentySecondPiecesWithAShortTailJoined) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // At 32000 bytes per second, 640000 bytes are 20 seconds. A remainder below 160000 bytes, or 5
  // seconds, joins the piece before it: 799999 leaves 159999 and stays whole, while 800000 leaves
  // exactly 160000 and is split. A piece can therefore grow to just under 25 seconds. The ranges
  // are half-open and meet without gaps.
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
  for (const auto& [size, ranges] : cases) EXPECT_EQ(chunk_pcm(size), ranges) << size;
}

// ---- the server on 8768 and its requests, against the stand-ins ------------------------------

std::uint32_t byte(char c) { return static_cast<unsigned char>(c); }

// Encodes three bytes as four characters and pads the rest: "Man" becomes "TWFu", and a single "M"
// becomes "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() avoids unsigned wrap-around for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // byte() goes through unsigned char; a negative char would otherwise spread its sign bits over
    // the neighbouring bytes.
    const auto v = byte(bytes[i]) << 16 | byte(bytes[i + 1]) << 8 | byte(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    auto v = byte(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= byte(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A 16 kHz mono 16-bit WAV of `ms` milliseconds: silence or a loud square wave.
std::string wav_b64(int ms, bool loud) {
  // One millisecond is 16 samples of 2 bytes, so 500 ms give 16000 bytes.
  const std::uint32_t data = static_cast<std::uint32_t>(ms) * 32;
  std::string wav;
  // Writes the low byte first, as WAV requires, whatever the byte order of the host.
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) wav += static_cast<char>((value >> (8 * b)) & 0xff);
  };
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 remaining header bytes plus the samples.
  put(36 + data, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  // The byte rate must agree with the other fields: 16000 samples times 2 bytes. The block size
  // that follows is one 2-byte mono sample.
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(data, 4);
  // The level flips every 20 samples, which makes a 400 Hz tone at 16 kHz. 0xe0c0 is -8000 as a
  // signed 16-bit value, so the wave swings evenly around zero.
  for (std::uint32_t s = 0; s < data / 2; ++s) put(loud ? ((s / 20) % 2 ? 8000 : 0xe0c0) : 0, 2);
  return base64(wav);
}

class TranscribeServerTest : public parloom::testing::LlamaHome {
 protected:
  TranscribeServerTest() {
    env_.set("PARLOOM_STANDIN_LLAMA_REQUEST_LOG", (home_.path() / "requests.log").string());
    env_.set("TMPDIR", (home_.path() / "tmp").string());
    // The folder has to exist, because is_empty throws on a missing path. With TMPDIR pointing
    // here, temp_is_empty looks only at this test's files.
    std::filesystem::create_directories(home_.path() / "tmp");
    env_.unset("PARLOOM_STANDIN_LLAMA_CHAT");
    env_.unset("PARLOOM_STANDIN_LLAMA_TRANSCRIPT");
  }

  void SetUp() override {
    // A server that is still shutting down may hold the port for a while, so this polls every half
    // second for up to 90 seconds before it fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (port_taken() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(port_taken()) << "another program holds 8768";
  }

  // Any HTTP status counts as taken, including 503 from a server that is still loading; healthy()
  // accepts 200 alone.
  static bool port_taken() { return llama::http_code(llama::health_url(port)) != 0; }
  static bool healthy() { return llama::http_code(llama::health_url(port)) == 200; }

  void install_everything() const {
    std::filesystem::create_directories(llama::bin_dir());
    std::filesystem::copy_file(PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server", llama::server_bin());
    home_.write(llama::model_path(model_file).lexically_relative(home_.path()), "GGUF");
    home_.write(llama::model_path(projector_file).lexically_relative(home_.path()), "GGUF");
  }

  bool temp_is_empty() const { return std::filesystem::is_empty(home_.path() / "tmp"); }

};

// Success becomes an empty string, so a failed comparison prints the message itself.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

TEST_F(TranscribeServerTest, StartsWithTheProjectorReusesItsOwnServerAndStopsOnlyThat) {
  install_everything();
  TranscribeServer server;
  ASSERT_TRUE(start_blocking(server));
  const auto starts = lines("llama.log");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"],
            (json{"-m", llama::model_path(model_file).string(), "--mmproj", llama::model_path(projector_file).string(),
                  "--host", "127.0.0.1", "--port", "8768", "-c", "8192", "-ngl", "99", "--no-webui", "--jinja"}));
  // The -f pattern contains the full model path, which limits the kill to servers running this
  // model and spares other llama-server processes.
  EXPECT_EQ(tool_calls("pkill"), (std::vector<json>{{"-f", "llama-server -m " + llama::model_path(model_file).string()}}));

  // Stands for a later run of the program: a fresh object that holds no child but finds the server
  // already answering. Stopping it must therefore leave the process alone.
  TranscribeServer next_run;
  ASSERT_TRUE(start_blocking(next_run));
  EXPECT_EQ(lines("llama.log").size(), 1u) << "a healthy own server is used as it is";
  stop(next_run);
  EXPECT_TRUE(healthy()) << "a server this run did not start is left running";

  stop(server);
  EXPECT_FALSE(alive(starts[0]["pid"].get<pid_t>()));
  EXPECT_FALSE(healthy());
}

TEST_F(TranscribeServerTest, AForeignServerIsRefusedAndAMissingProjectorStopsTheStart) {
  install_everything();
  home_.write("elsewhere/m.gguf", "GGUF");
  // This process is healthy on the expected port and has the same flags; only the program path and
  // model paths differ. Health alone therefore cannot prove that a server is ours.
  auto foreign = core::ChildProcess::spawn(
      {.argv = {PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server", "-m", (home_.path() / "elsewhere/m.gguf").string(),
                "--mmproj", (home_.path() / "elsewhere/m.gguf").string(), "--host", "127.0.0.1", "--port", "8768",
                "-c", "8192", "-ngl", "99", "--no-webui", "--jinja"},
       .stdout_stream = core::Stream::null,
       .stderr_stream = core::Stream::null});
  ASSERT_TRUE(foreign);
  // Without this wait, start_blocking could find the port still silent and try to launch a server
  // of its own.
  ASSERT_TRUE(llama::wait_healthy(port, 20));
  TranscribeServer server;
  EXPECT_EQ(error_of(start_blocking(server)), "Port 8768 ist von einem anderen Programm belegt");
  EXPECT_EQ(shown(transcribe_chunk(server, wav_b64(100, true), "de")),
            "error:Port 8768 ist von einem anderen Programm belegt")
      << "no audio goes to a program we did not start";
  EXPECT_TRUE(lines("requests.log").empty());
  foreign->kill_group();
  // Reaps the killed process; the next start must not run into the foreign server again.
  foreign->wait();

  std::filesystem::remove(llama::model_path(projector_file));
  EXPECT_EQ(error_of(start_blocking(server)), "Transkriptions-Modell nicht vorhanden");
  // As that kill belongs to the last start, a total of one means the two refusals above issued
  // none.
  EXPECT_EQ(tool_calls("pkill").size(), 1u) << "the stray kill ran first";
  EXPECT_EQ(core::to_json_text(core::codec::encode(status())), R"({"binary":true,"model":false,"running":false})");
}

TEST_F(TranscribeServerTest, ATimeoutKillsTheChildAndEmptiesTheSlot) {
  install_everything();
  // Must be set before the start, as the child inherits its environment when it is spawned.
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "never-ready");
  TranscribeServer server;
  EXPECT_EQ(error_of(start_blocking(server, std::chrono::seconds(1))), "Transkriptions-Server nicht bereit (Timeout)");
  EXPECT_FALSE(alive(lines("llama.log").at(0)["pid"].get<pid_t>()));
  // The slot's mutex guards the child, so even this check takes it. An empty slot is what lets a
  // later start launch a new process.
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
  };
  ASSERT_TRUE(start_blocking(server));
  for (const auto& c : cases) {
    env_.set("PARLOOM_STANDIN_LLAMA_CHAT", c.chat);
    if (c.transcript) {
      env_.set("PARLOOM_STANDIN_LLAMA_TRANSCRIPT", c.transcript);
    } else {
      env_.unset("PARLOOM_STANDIN_LLAMA_TRANSCRIPT");
    }
    stop(server);  // the stand-in takes its modes from the environment it starts with
    // No server is running at this point, so a correct result also shows that transcribe_chunk
    // starts one by itself.
    EXPECT_EQ(shown(transcribe_chunk(server, wav_b64(500, c.loud), "de")), c.expected) << c.chat;
    EXPECT_TRUE(temp_is_empty()) << "the request file goes after each request";
  }
  const auto requests = lines("requests.log");
  ASSERT_FALSE(requests.empty());
  // The logged 500 ms confirm that the base64 audio arrived complete.
  EXPECT_EQ(requests[0], (json{{"n", 1}, {"max_tokens", 768}, {"temperature", 0.0},
                               {"instruction", "Transkribiere dieses Audio."}, {"audio_ms", 500}}));

  stop(server);
  // Posts directly, because transcribe_chunk would start the server again and hide the connection
  // failure.
  EXPECT_EQ(shown(post_chat_completion(chunk_request(wav_b64(100, true), "en"))),
            "error:Transkriptions-Server nicht erreichbar");
  EXPECT_TRUE(temp_is_empty()) << "also when curl failed";
}

TEST_F(TranscribeServerTest, InstallFetchesOnlyWhatIsMissingInPhaseOrder) {
  DownloadHost host(home_.path());
  TranscribeServer server;
  // Reads all events recorded so far, so the lists grow from one install to the next: the second
  // one adds just "mmproj" to the earlier "binary" and "model".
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
  EXPECT_EQ(phases(), (std::vector<std::string>{"binary", "model", "mmproj"}));
  // Still one download after two installs, so the second did not fetch the model again.
  EXPECT_EQ(host.gets(model_url_path).size(), 1u);

  const auto events = app_.events().size();
  ASSERT_TRUE(install_transcription(app_, server));
  EXPECT_EQ(app_.events().size(), events) << "with everything there nothing is fetched or reported";
  EXPECT_FALSE(healthy()) << "install starts nothing";
}

TEST_F(TranscribeServerTest, StopOnRequestSparesTheAnsweringModelAndStartUpNeedsEveryFile) {
  install_everything();
  // ASSERT_TRUE leaves only the lambda: a failed write marks the test as failed, but the test body
  // carries on.
  const auto choose = [](const std::string& provider) {
    settings::Settings chosen;
    chosen.synthesis_provider = provider;
    ASSERT_TRUE(settings::write_settings_file(chosen));
  };
  auto server = std::make_shared<TranscribeServer>();
  ASSERT_TRUE(start_blocking(*server));
  // The provider is trimmed but compared with case: " bundled " still means the bundled model, so
  // stopping is declined, while "Bundled" does not match and the server is stopped.
  choose(" bundled ");
  stop_transcription(*server);
  EXPECT_TRUE(healthy());
  choose("Bundled");
  stop_transcription(*server);
  EXPECT_FALSE(healthy());

  int handed = 0;
  // Runs the work at once on the calling thread, so health can be checked straight after the call.
  // The counter shows whether anything was handed over at all.
  const auto background = [&](std::function<void()> work) {
    ++handed;
    work();
  };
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
  // This state has its own TranscribeServer, separate from the one stopped above.
  spawn_if_active(state->transcribe, background);
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(healthy());
  lib::on_exit({app_, *state});
  EXPECT_FALSE(healthy());
  // The files and settings would still allow a start, so the refusal comes from the exit itself.
  // It keeps a start that arrives late from leaving a server behind.
  EXPECT_FALSE(start_blocking(*state->transcribe));
}

}  // namespace
}  // namespace parloom::transcribe
