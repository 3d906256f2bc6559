#include <gtest/gtest.h>

#include "core/json_text.h"
#include "local_ai/llama.h"
#include "support/health_fixture.h"
#include "support/temp_home.h"

namespace parloom::llama {
namespace {

using parloom::testing::HealthFixture;
using parloom::testing::TempHome;

TEST(LlamaHttpCode, ReadsCurlsOutputAsAnUnsignedNumber) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"200", 200}, {"+200", 200}, {" 503\n", 503}, {"000", 0},  {"", 0},
      {"20x", 0},   {"-200", 0},   {"2 00", 0},     {"++200", 0}, {"99999999999", 0},
  };
  for (const auto& [printed, expected] : cases) {
    TempHome home;
    HealthFixture servers(home, {{embed_port, printed}});
    EXPECT_EQ(http_code(health_url(embed_port)), expected) << "curl printed \"" << printed << "\"";
  }
}

TEST(LlamaHttpCode, ACurlThatCannotStartGivesZero) {
  TempHome home;
  HealthFixture servers(home, {{embed_port, "200"}});
  servers.set("PATH", (home.path() / "empty").string());
  servers.set(core::tools_dir_variable, (home.path() / "no-tools").string());
  EXPECT_EQ(http_code(health_url(embed_port)), 0u);
}

TEST(LlamaStatus, FilesAndHealthOfBothServers) {
  TempHome home;
  HealthFixture servers(home, {{embed_port, "200"}, {rerank_port, "503"}});
  EXPECT_EQ(core::to_json_text(core::codec::encode(status())),
            R"({"binary":false,"embed_model":false,"rerank_model":false,"embed_running":true,"rerank_running":false})");
  EXPECT_EQ(servers.requests(), (std::vector{HealthFixture::health_request(embed_port),
                                             HealthFixture::health_request(rerank_port)}));

  const std::string data = "Library/Application Support/de.halvard.parloom/llama/";
  home.write(data + "bin/llama-server", "");
  home.write(data + "models/bge-reranker-v2-m3.gguf", "");
  std::filesystem::create_directories(home.path() / data / "models/bge-m3.gguf");  // not a file
  const auto seen = status();
  EXPECT_TRUE(seen.binary);
  EXPECT_FALSE(seen.embed_model);
  EXPECT_TRUE(seen.rerank_model);
  EXPECT_EQ(server_bin(), home.path() / data / "bin/llama-server");
  EXPECT_EQ(model_path("x.gguf"), home.path() / data / "models/x.gguf");
}

}  // namespace
}  // namespace parloom::llama

// ---- downloads, the server program and the two servers, against the stand-ins ------------------

#include <csignal>
#include <future>
#include <thread>

#include "app/lib.h"
#include "app/state.h"
#include "core/files.h"
#include "core/process.h"
#include "core/utf8.h"
#include "parloom/build_info.h"
#include "settings/settings.h"
#include "support/download_host.h"
#include "support/llama_home.h"
#include "support/local_server.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"

namespace parloom::llama {
namespace {

using parloom::testing::DownloadHost;
using parloom::testing::RecordingAppHandle;
using parloom::testing::ScopedEnv;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view reranker_note = "Reranker-Modell wird geladen (~440 MB)";

class LlamaHome : public parloom::testing::LlamaHome {
 protected:
  std::filesystem::path llama() const { return bin_dir().parent_path(); }

  // The server program and both models as an install leaves them.
  void install_everything() const { install_server_and({embed_model_file, rerank_model_file}); }

  std::vector<json> events() const {
    std::vector<json> found;
    for (const auto& event : app_.events()) found.push_back(event.payload);
    return found;
  }

  static bool healthy(std::uint16_t port) { return http_code(health_url(port)) == 200; }
};

class LlamaDownload : public LlamaHome {
 protected:
  DownloadHost host_{home_.path()};
  std::string url(std::string_view path) const { return host_.url() + std::string(path); }
};

TEST_F(LlamaDownload, WithoutALengthOnlyTheEndsAreReportedAndAnEmptyFileCounts) {
  for (const std::string rule : {"no-length", "no-length,size=0"}) {
    host_.set_rules({{archive_path, rule}});
    const auto dest = home_.path() / "out" / "file";
    ASSERT_TRUE(download_to(app_, "ev", url(archive_path), dest, "binary", "n")) << rule;
    EXPECT_EQ(parloom::testing::read_file(dest),
              rule == "no-length" ? parloom::testing::read_file(host_.fixture(archive_path)) : "");
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part"));
    std::filesystem::remove(dest);
  }
  const json start = {{"note", "n"}, {"pct", 0}, {"phase", "binary"}};
  const json end = {{"note", "n"}, {"pct", 100}, {"phase", "binary"}};
  EXPECT_EQ(events(), (std::vector<json>{start, end, start, end}));
}

TEST_F(LlamaDownload, ARedirectsOwnLengthIsNotTheFilesSize) {
  // The redirect announces its own short body; the file behind it announces nothing.
  host_.set_rules({{embed_model_path, "no-length"}});
  const auto dest = model_path(embed_model_file);
  ASSERT_TRUE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n"));
  EXPECT_EQ(parloom::testing::read_file(dest), parloom::testing::read_file(host_.fixture(embed_model_path)));
  EXPECT_EQ(host_.gets(embed_model_path).size(), 1u);
}

TEST_F(LlamaDownload, ABreakAt60PercentIsResumedBehindTheRedirect) {
  // 256 KiB at 128 KiB/s: the first attempt ends after about 1.2 s at 60 %.
  host_.set_rules({{embed_model_path, "break-once-at=60,slow=131072"}});
  const auto dest = model_path(embed_model_file);
  ASSERT_TRUE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n"));
  EXPECT_EQ(parloom::testing::read_file(dest), parloom::testing::read_file(host_.fixture(embed_model_path)));

  const auto gets = host_.gets(embed_model_path);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["range"], nullptr);
  EXPECT_EQ(gets[1]["range"], "bytes=157286-");

  std::vector<int> pcts;
  for (const auto& event : events()) pcts.push_back(event["pct"].get<int>());
  ASSERT_GE(pcts.size(), 4u);
  EXPECT_EQ(pcts.back(), 100);
  pcts.pop_back();
  EXPECT_LE(*std::max_element(pcts.begin(), pcts.end()), 99);
  // The second attempt starts at 0 again, then goes on from where the first one broke off.
  const auto second = std::find(pcts.begin() + 1, pcts.end(), 0);
  ASSERT_NE(second, pcts.end());
  EXPECT_GT(*std::max_element(pcts.begin(), second), 0) << "progress needs the file's size, past the redirect";
  ASSERT_NE(second + 1, pcts.end());
  // At least the share the first attempt left (157,286 of 262,144 bytes, shown as 59 %): a poll
  // may come before the resumed transfer has written anything.
  const auto size = std::filesystem::file_size(host_.fixture(embed_model_path));
  EXPECT_GE(*(second + 1), static_cast<int>(157286 * 100 / size));
}

TEST_F(LlamaDownload, ThreeFailedAttemptsLeaveNoFile) {
  for (const std::string rule : {"missing", "wrong-length"}) {
    host_.set_rules({{rerank_model_path, rule}});
    const auto dest = model_path(rerank_model_file);
    const auto got = download_to(app_, "ev", url(rerank_model_path), dest, "rerank", reranker_note);
    EXPECT_EQ(error_of(got), "Download fehlgeschlagen (Reranker-Modell wird geladen (~440 MB))") << rule;
    EXPECT_FALSE(std::filesystem::exists(dest)) << rule;
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part")) << rule;
    EXPECT_EQ(host_.gets(rerank_model_path).size(), rule == "missing" ? 3u : 6u) << rule;
  }
}

TEST_F(LlamaDownload, APartialFileOfUnknownLengthIsStartedAfresh) {
  host_.set_rules({{archive_path, "no-length,break-once-at=50"}});
  const auto dest = home_.path() / "archive.tgz";
  ASSERT_TRUE(download_to(app_, "ev", url(archive_path), dest, "binary", "n"));
  EXPECT_EQ(parloom::testing::read_file(dest), parloom::testing::read_file(host_.fixture(archive_path)));
  const auto gets = host_.gets(archive_path);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["range"], nullptr) << "nothing to resume from";
}

TEST_F(LlamaDownload, ACurlThatCannotStartEndsAtOnce) {
  env_.set("PATH", (home_.path() / "empty").string());
  const auto got = download_to(app_, "ev", url(archive_path), home_.path() / "x", "binary", "n");
  EXPECT_EQ(error_of(got), "curl-Start fehlgeschlagen: No such file or directory");
  EXPECT_TRUE(events().empty());
}

TEST_F(LlamaDownload, TheBinaryIsUnpackedIntoAFreshFolderAndMovedIn) {
  // What a broken earlier unpack may have left: libraries without the program, and the fresh
  // folder of one that the end of an earlier run cut short.
  home_.write(bin_dir().lexically_relative(home_.path()) / "libllama.dylib", "half");
  home_.write(llama().lexically_relative(home_.path()) / "bin.new-Xy12ab" / "libllama.dylib", "half");
  ASSERT_TRUE(ensure_binary(app_, progress_event));
  EXPECT_TRUE(core::is_file(server_bin()));
  EXPECT_EQ(::access(server_bin().c_str(), X_OK), 0);
  EXPECT_EQ(parloom::testing::read_file(bin_dir() / "libllama.dylib"), "stand-in library\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(llama())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"bin"}) << "no archive, no half-unpacked folder";
  for (const auto& event : events()) EXPECT_EQ(event["phase"], "binary");

  ASSERT_TRUE(ensure_binary(app_, progress_event));
  EXPECT_EQ(host_.gets(archive_path).size(), 1u) << "an installed program is not downloaded again";
}

TEST_F(LlamaDownload, ATamperedArchiveIsNeitherUnpackedNorKept) {
  host_.set_rules({{archive_path, "tampered"}});
  const auto got = ensure_binary(app_, progress_event);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Checksumme der llama-Binaries stimmt nicht: erwartet " +
                                      std::string(build::llama_archive_sha256) + ", erhalten "))
      << got.error();
  EXPECT_FALSE(std::filesystem::exists(llama() / "llama.tgz"));
  EXPECT_FALSE(std::filesystem::exists(bin_dir()));
  EXPECT_TRUE(tool_calls("xattr").empty());
}

// Quitting while the program is unpacked: the unpacking ends with the application, and neither
// its fresh folder nor the archive stays behind.
TEST_F(LlamaDownload, TheExitHookEndsAnUnpackAndLeavesNothingOfIt) {
  const auto started = home_.path() / "tar-started";
  // A tar that opens the archive, writes into its folder and then takes its time, as a long
  // unpack does.
  const auto tar = home_.write("tools/tar", "#!/bin/sh\nexec 3<\"$2\"\n: > \"$5/libllama.dylib\"\necho $$ > '" +
                                                started.string() + "'\nwhile :; do /bin/sleep 0.05; done\n");
  std::filesystem::permissions(tar, std::filesystem::perms::owner_all);
  env_.set(core::tools_dir_variable, tar.parent_path().string());
  RecordingAppHandle app;
  auto state = make_shared_state();
  auto install = std::async(std::launch::async, [&] { return ensure_binary(app, progress_event); });
  const auto unpacking = [&] { return parloom::testing::read_file(started).ends_with('\n'); };
  for (int i = 0; i < 1500 && !unpacking(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(unpacking()) << "the archive is never unpacked";
  const pid_t pid = std::stoi(parloom::testing::read_file(started));

  lib::on_exit({app, *state});
  const bool outlived = alive(pid);
  // One that outlived the exit is ended here, so that the install comes back.
  if (outlived) ::kill(-pid, SIGKILL);
  EXPECT_FALSE(outlived) << "the unpacking ends with the application";
  EXPECT_FALSE(install.get());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(llama())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no archive, no unpack folder";
}

// A model download at quit: curl ends with the application and tries no more. A part file of
// known size stays for a later resume; one of unknown size is of no use and goes.
TEST_F(LlamaDownload, TheExitHookEndsADownloadAndKeepsOnlyAResumablePart) {
  struct Case {
    const char* rule;
    bool part_kept;
  };
  const Case cases[] = {{"slow=16384", true}, {"no-length,slow=16384", false}};
  const auto dest = model_path(embed_model_file);
  const std::filesystem::path part = dest.string() + ".part";
  for (const auto& c : cases) {
    std::filesystem::remove(part);
    host_.set_rules({{embed_model_path, c.rule}});
    RecordingAppHandle app;
    auto state = make_shared_state();
    const auto gets_before = host_.gets(embed_model_path).size();
    auto download =
        std::async(std::launch::async, [&] { return download_to(app, "ev", url(embed_model_path), dest, "embed", "n"); });
    for (int i = 0; i < 1500 && !std::filesystem::exists(part); ++i) std::this_thread::sleep_for(20ms);
    const auto curl = parloom::testing::child_named("curl");
    ASSERT_TRUE(curl) << c.rule;

    lib::on_exit({app, *state});
    EXPECT_FALSE(alive(*curl)) << c.rule;
    EXPECT_EQ(std::filesystem::exists(part), c.part_kept) << c.rule;
    EXPECT_EQ(error_of(download.get()), "Parloom wird beendet") << c.rule;
    EXPECT_FALSE(std::filesystem::exists(dest)) << c.rule;
    EXPECT_EQ(std::filesystem::exists(part), c.part_kept) << c.rule;
    EXPECT_EQ(error_of(download_to(app, "ev", url(embed_model_path), dest, "embed", "n")), "Parloom wird beendet")
        << c.rule << ": nothing starts after the hook";
    EXPECT_EQ(host_.gets(embed_model_path).size(), gets_before + 1) << c.rule << ": no second attempt";
  }
}

// What the quit of an earlier run kept of a model: the first attempt of this run takes it up.
TEST_F(LlamaDownload, APartKeptByAnEarlierRunIsResumedByTheFirstAttempt) {
  struct Case {
    const char* name;
    std::int64_t kept;  // bytes of the file the part holds; -1: one byte too many
    std::vector<json> ranges;  // what each GET asked for
    const char* rule = "";     // the host's
  };
  const auto dest = model_path(embed_model_file);
  const std::filesystem::path part = dest.string() + ".part";
  const std::string whole = parloom::testing::read_file(host_.fixture(embed_model_path));
  const auto half = static_cast<std::int64_t>(whole.size() / 2);
  const Case cases[] = {
      {"half", half, {"bytes=" + std::to_string(half) + "-"}},
      {"whole", static_cast<std::int64_t>(whole.size()), {}},
      {"too long", -1, {nullptr}},
      // The resume fails, and the file comes whole in the next attempt.
      {"half, from a host that ignores ranges", half, {"bytes=" + std::to_string(half) + "-", nullptr}, "no-ranges"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dest);
    host_.set_rules({{embed_model_path, c.rule}});
    const std::string kept = c.kept < 0 ? whole + "x" : whole.substr(0, static_cast<std::size_t>(c.kept));
    home_.write(part.lexically_relative(home_.path()), kept);
    const auto gets_before = host_.gets(embed_model_path).size();
    ASSERT_TRUE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n")) << c.name;
    EXPECT_EQ(parloom::testing::read_file(dest), whole) << c.name;
    EXPECT_FALSE(std::filesystem::exists(part)) << c.name;
    std::vector<json> ranges;
    const auto gets = host_.gets(embed_model_path);
    for (auto get = gets.begin() + static_cast<std::ptrdiff_t>(gets_before); get != gets.end(); ++get) {
      ranges.push_back((*get)["range"]);
    }
    EXPECT_EQ(ranges, c.ranges) << c.name;
  }
}

// A failed size probe (no length, offline, a timeout) says nothing against a part an earlier run
// kept: it is resumed. A download whose attempts all fail leaves nothing of it, so the next
// install never completes a part the host would not.
TEST_F(LlamaDownload, APartKeptByAnEarlierRunIsResumedWithoutASizeAndGoesAfterTheLastFailure) {
  const auto dest = model_path(embed_model_file);
  const std::filesystem::path part = dest.string() + ".part";
  const std::string whole = parloom::testing::read_file(host_.fixture(embed_model_path));
  const std::string half = whole.substr(0, whole.size() / 2);

  for (const std::string rule : {"missing", "wrong-length"}) {
    home_.write(part.lexically_relative(home_.path()), half);
    host_.set_rules({{embed_model_path, rule}});
    EXPECT_FALSE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n")) << rule;
    EXPECT_FALSE(std::filesystem::exists(part)) << rule;
    EXPECT_FALSE(std::filesystem::exists(dest)) << rule;
  }

  home_.write(part.lexically_relative(home_.path()), half);
  host_.set_rules({{embed_model_path, "no-length"}});
  const auto gets_before = host_.gets(embed_model_path).size();
  ASSERT_TRUE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n"));
  EXPECT_EQ(parloom::testing::read_file(dest), whole);
  const auto gets = host_.gets(embed_model_path);
  ASSERT_GT(gets.size(), gets_before);
  EXPECT_EQ(gets[gets_before]["range"], "bytes=" + std::to_string(half.size()) + "-");

  // Without a size, an empty part is not taken for the finished file.
  std::filesystem::remove(dest);
  home_.write(part.lexically_relative(home_.path()), "");
  ASSERT_TRUE(download_to(app_, "ev", url(embed_model_path), dest, "embed", "n"));
  EXPECT_EQ(parloom::testing::read_file(dest), whole);
}

// ---- the servers on their fixed ports ------------------------------------------------------------

class LlamaServer : public LlamaHome {
 protected:
  void SetUp() override {
    if (const auto why = claim_ports({embed_port, rerank_port}); !why.empty()) GTEST_SKIP() << why;
  }

  // Runs this module's command `name` in `context`, as the command table does.
  static core::ipc::Answer run_command(std::string_view name, const json& args, core::ipc::Context& context) {
    for (const auto& entry : commands(context.state.llama)) {
      if (entry.name == name) return entry.run(core::ipc::Args(name, args), context);
    }
    throw std::logic_error("no such command");
  }

  // Settings that choose both local servers.
  static std::expected<void, std::string> choose_local_search() {
    settings::Settings chosen;
    chosen.embedding_provider = "local";
    chosen.reranker_provider = "local";
    return settings::write_settings_file(chosen);
  }
};

std::string escaped(const std::filesystem::path& path) {
  std::string out;
  for (const char c : path.string()) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(LlamaServer, StartsWaitsForHealthAndAdoptsOnlyItsOwnServer) {
  install_everything();
  LlamaServers servers;
  PARLOOM_ASSERT_STARTED(start_embed(servers), embed_port);
  EXPECT_TRUE(answers_soon(embed_port));
  const auto starts = llama_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], (json{"-m", model_path(embed_model_file).string(), "--host", "127.0.0.1", "--port",
                                     "8766", "--embedding", "--pooling", "cls"}));
  EXPECT_EQ(tool_calls("pkill"),
            (std::vector<json>{{"-f", "llama-server -m " + escaped(model_path(embed_model_file))},
                               {"-f", "llama-server -m " + escaped(model_path(rerank_model_file))}}));

  // A healthy own server is used as it is, in this run and in the next one.
  ASSERT_EQ(error_of(start_embed(servers)), "");
  LlamaServers next_run;
  ASSERT_EQ(error_of(start_embed(next_run)), "");
  EXPECT_EQ(llama_starts().size(), 1u);
  stop(next_run);
  EXPECT_TRUE(answers_soon(embed_port)) << "a server this run did not start is left running";

  const pid_t pid = starts[0]["pid"].get<pid_t>();
  stop(servers);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(healthy(embed_port));
  EXPECT_FALSE(std::filesystem::exists(llama() / "server-8766.json"));
}

// In a home named outside ASCII, under a locale whose character type is not UTF-8 (where ps
// prints each such byte as "?"), the server we started is known as ours all the same: kept and
// used, in this run and the next, and the engine is sent to it.
TEST_F(LlamaServer, OurServerIsKnownInAHomeNamedOutsideAsciiUnderAPlainLocale) {
  const auto home = home_.path() / "j\u00fcrgen";
  std::filesystem::create_directories(home);
  env_.set("HOME", home.string());
  env_.set("LC_ALL", "C");
  env_.set("LANG", "C");
  install_everything();
  LlamaServers servers;
  ASSERT_EQ(error_of(start_embed(servers)), "");
  const pid_t pid = llama_starts().at(0)["pid"].get<pid_t>();
  EXPECT_EQ(error_of(start_embed(servers)), "");
  LlamaServers next_run;
  EXPECT_EQ(error_of(start_embed(next_run)), "");
  EXPECT_EQ(llama_starts().size(), 1u) << "no second server";
  EXPECT_TRUE(alive(pid));
  settings::Settings local;
  local.embedding_provider = "local";
  const auto env = settings::embedding_env(local);
  EXPECT_EQ(env ? "" : env.error(), "");
  stop(servers);
  EXPECT_FALSE(alive(pid));
}

// An earlier version recorded a server's start as ps printed it. Such a record still says which
// server is ours after the update, and one whose printed start is not the process's own does not.
TEST_F(LlamaServer, AServerRecordedByAnEarlierVersionIsStillKnownByItsStart) {
  install_everything();
  LlamaServers servers;
  ASSERT_EQ(error_of(start_embed(servers)), "");
  const pid_t pid = llama_starts().at(0)["pid"].get<pid_t>();
  const auto printed = core::run({.argv = {"ps", "-ww", "-o", "lstart=", "-p", std::to_string(pid)}},
                                 {.time_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(printed && printed->success());
  const std::string started(core::utf8::trim(printed->out));
  const auto record = llama().lexically_relative(home_.path()) / "server-8766.json";

  home_.write(record, json{{"pid", pid}, {"started", started}}.dump());
  LlamaServers next_run;
  EXPECT_EQ(error_of(start_embed(next_run)), "") << started;
  EXPECT_EQ(llama_starts().size(), 1u) << "the running server is used, no second one started";

  std::string another_second = started;
  const auto colon = another_second.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  another_second[colon + 2] = another_second[colon + 2] == '0' ? '1' : '0';
  home_.write(record, json{{"pid", pid}, {"started", another_second}}.dump());
  EXPECT_EQ(model_ports::recorded(embed_port), std::nullopt) << another_second;
  stop(servers);
}

// The engine is sent to the embedding server while it is ours; once it died and another
// program took its port, a run that would go there is refused and gets no address of it.
TEST_F(LlamaServer, TheEngineIsSentToOurServerOnlyWhileItHoldsThePort) {
  install_everything();
  LlamaServers servers;
  PARLOOM_ASSERT_STARTED(start_embed(servers), embed_port);
  settings::Settings local;
  local.embedding_provider = "local";
  EXPECT_EQ(settings::embedding_env(local),
            settings::RunEnv(settings::RunPairs{
                {{"OPENAI_API_KEY", "parloom-inhouse"}, {"OPENAI_BASE_URL", "http://127.0.0.1:8766/v1"}}, {8766}}));

  const pid_t pid = llama_starts().at(0)["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 1500 && port_taken(embed_port); ++i) std::this_thread::sleep_for(20ms);
  const parloom::testing::LocalServer other(embed_port);
  ASSERT_TRUE(other.listening());
  EXPECT_EQ(settings::embedding_env(local),
            settings::RunEnv(std::unexpected(std::string("Port 8766 ist von einem anderen Programm belegt"))));
  EXPECT_FALSE(status().embed_running);
  EXPECT_TRUE(other.requests().empty());
  stop(servers);
}

// A server of another program on `port`, started with the flags of one of ours and a model of
// its own.
std::expected<core::ChildProcess, core::SpawnError> foreign_server(const TempHome& home, std::uint16_t port,
                                                                    std::vector<std::string> flags) {
  home.write("elsewhere/m.gguf", "GGUF");
  std::vector<std::string> argv = {PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server",
                                   "-m",
                                   (home.path() / "elsewhere/m.gguf").string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return core::ChildProcess::spawn(
      {.argv = std::move(argv), .stdout_stream = core::Stream::null, .stderr_stream = core::Stream::null});
}

TEST_F(LlamaServer, AForeignServerOnThePortIsRefused) {
  install_everything();
  auto foreign = foreign_server(home_, embed_port, {"--embedding", "--pooling", "cls"});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(wait_healthy(embed_port, 20));

  const std::string refused = "Port 8766 ist von einem anderen Programm belegt";
  LlamaServers servers;
  EXPECT_EQ(error_of(start_embed(servers)), refused) << "nothing recorded";
  home_.write(llama().lexically_relative(home_.path()) / "server-8766.json",
              json{{"pid", foreign->pid()}, {"started", "Mon Jan  1 00:00:00 2024"}}.dump());
  EXPECT_EQ(error_of(start_embed(servers)), refused) << "the pid started at another time";
  ASSERT_TRUE(model_ports::remember(embed_port, foreign->pid()));
  EXPECT_EQ(error_of(start_embed(servers)), refused) << "recorded, but it is not our program";

  EXPECT_TRUE(alive(foreign->pid()));
  EXPECT_TRUE(tool_calls("pkill").empty());
  EXPECT_TRUE(llama_starts().size() == 1u) << "only the foreign server ever started";
  foreign->kill_group();
  foreign->wait();
}

// Another account's program listens on the port before our start and answers 503, then 200, as a
// server that loads would. The test's own listener stands in for it: it is not our child.
TEST_F(LlamaServer, AListenerOfAnotherProgramBeforeTheStartIsRefusedAndSentNothing) {
  install_everything();
  parloom::testing::LocalServer foreign(embed_port);
  ASSERT_TRUE(foreign.listening());
  foreign.answer_first_with(503);
  LlamaServers servers;
  EXPECT_EQ(error_of(start_embed(servers)), "Port 8766 ist von einem anderen Programm belegt");
  EXPECT_TRUE(llama_starts().empty()) << "no server of ours started on a taken port";
  EXPECT_FALSE(status().embed_running) << "it answers for no server of ours";
  EXPECT_TRUE(foreign.requests().empty()) << "nothing was sent to it";
}

// A child of ours that runs but does not hold the port (another program won the race to it) is
// not the server: what answers there is refused, and the child goes.
TEST_F(LlamaServer, AChildOfOursWithoutThePortIsNotTakenForTheServer) {
  install_everything();
  LlamaServers servers;
  auto child = core::ChildProcess::spawn({.argv = {"/bin/sleep", "600"},
                                          .stdout_stream = core::Stream::null,
                                          .stderr_stream = core::Stream::null});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  servers.embed.child = std::move(*child);
  parloom::testing::LocalServer foreign(embed_port);
  ASSERT_TRUE(foreign.listening());
  EXPECT_EQ(error_of(start_embed(servers)), "Port 8766 ist von einem anderen Programm belegt");
  EXPECT_FALSE(servers.embed.child.has_value());
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(foreign.requests().empty());
}

// A server of ours that answers its health slower than one request allows (under load) is still
// ours: the next start waits for it instead of ending it and starting another.
TEST_F(LlamaServer, AStartKeepsOurOwnServerThatAnswersSlowly) {
  install_everything();
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "slow-health-once");
  LlamaServers servers;
  PARLOOM_ASSERT_STARTED(start_embed(servers), embed_port);
  ASSERT_EQ(error_of(start_embed(servers)), "");
  const auto starts = llama_starts();
  ASSERT_EQ(starts.size(), 1u) << "no second server";
  EXPECT_TRUE(alive(starts[0]["pid"].get<pid_t>()));
  EXPECT_EQ(tool_calls("pkill").size(), 2u) << "strays are ended only before the first start";
  stop(servers);
}

// A failed start skips its test only when another program holds the port; our own server that
// still holds it after its time is a fault to see.
TEST_F(LlamaServer, AFailedStartSkipsOnlyForAnotherProgramOnThePort) {
  install_everything();
  LlamaServers servers;
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "never-ready");
  const std::string timed_out = error_of(start_embed(servers, std::chrono::seconds(1)));
  EXPECT_EQ(timed_out, "Embedding-Server nicht bereit (Timeout)");
  for (int i = 0; i < 1500 && !port_taken(embed_port); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(port_taken(embed_port)) << "our server holds the port";
  EXPECT_EQ(reason_to_skip(timed_out, embed_port), "");
  stop(servers);

  env_.unset("PARLOOM_STANDIN_LLAMA_MODE");
  auto foreign = foreign_server(home_, embed_port, {"--embedding", "--pooling", "cls"});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(wait_healthy(embed_port, 20));
  const std::string refused = error_of(start_embed(servers));
  EXPECT_EQ(reason_to_skip(refused, embed_port),
            "another program took port 8766 during the test: Port 8766 ist von einem anderen Programm belegt");
  foreign->kill_group();
  foreign->wait();
}

TEST_F(LlamaServer, ATimeoutKeepsTheChildAndStartsOneAtATime) {
  install_everything();
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "never-ready");
  LlamaServers servers;
  // A server may still be starting when its second is over, so the children this process has
  // left, not the servers' own log, tell which servers are there.
  const auto others = parloom::testing::own_children();
  const auto servers_left = [&] { return parloom::testing::new_children(others); };
  const std::string timeout = "Reranker-Server nicht bereit (Timeout)";
  EXPECT_EQ(error_of(start_rerank(servers, std::chrono::seconds(1))), timeout);
  ASSERT_EQ(servers_left().size(), 1u) << "the child stays in its slot";
  const pid_t first = servers_left()[0];
  EXPECT_EQ(error_of(start_rerank(servers, std::chrono::seconds(1))), timeout);
  EXPECT_FALSE(alive(first));
  ASSERT_EQ(servers_left().size(), 1u) << "the old server made way for the new one";
  const pid_t second = servers_left()[0];
  EXPECT_NE(second, first);

  // Two starts at once: each waits for the other, and each new child replaces a reaped one.
  auto a = std::async(std::launch::async, [&] { return start_rerank(servers, std::chrono::seconds(1)); });
  auto b = std::async(std::launch::async, [&] { return start_rerank(servers, std::chrono::seconds(1)); });
  EXPECT_EQ(error_of(a.get()), timeout);
  EXPECT_EQ(error_of(b.get()), timeout);
  const auto left = servers_left();
  ASSERT_EQ(left.size(), 1u) << "one server, the ones before it reaped";
  EXPECT_NE(left[0], second);
  const auto last_answers = [] { return http_code(health_url(rerank_port)) == 503u; };
  for (int i = 0; i < 1500 && !last_answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(last_answers()) << "the last server got the port";

  stop(servers);
  EXPECT_FALSE(alive(left[0]));
}

TEST_F(LlamaServer, AServerThatEndsWhileLoadingIsReapedAndItsSlotEmptied) {
  install_everything();
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "crash");
  LlamaServers servers;
  EXPECT_EQ(error_of(start_embed(servers, std::chrono::seconds(60))), "Embedding-Server nicht bereit (Timeout)");
  EXPECT_FALSE(servers.embed.child.has_value()) << "a dead server is not kept for the next start";
  EXPECT_FALSE(std::filesystem::exists(llama() / "server-8766.json"));
}

TEST_F(LlamaServer, TheExitHookReapsBothAndNothingStartsAfterIt) {
  install_everything();
  auto state = make_shared_state();
  PARLOOM_ASSERT_STARTED(start_embed(*state->llama), embed_port);
  ASSERT_TRUE(start_rerank(*state->llama));
  lib::on_exit({app_, *state});
  for (const auto& start : llama_starts()) EXPECT_FALSE(alive(start["pid"].get<pid_t>()));
  EXPECT_FALSE(healthy(embed_port));
  EXPECT_FALSE(healthy(rerank_port));
  EXPECT_FALSE(start_embed(*state->llama));
  EXPECT_EQ(llama_starts().size(), 2u);
}

TEST_F(LlamaServer, InstallLocalSearchDownloadsWhatIsMissingAndStarts) {
  DownloadHost host(home_.path());
  auto state = make_shared_state();
  core::ipc::Context context{app_, *state};
  const auto command = [&](std::string_view name, const json& args) { return run_command(name, args, context); };
  const auto phases = [&] { return LlamaHome::phases(progress_event); };


  ASSERT_EQ(command("install_local_search", {{"withReranker", false}}), core::ipc::Answer(nullptr));
  EXPECT_EQ(phases(), (std::vector<std::string>{"binary", "embed", "start"}));
  EXPECT_EQ(app_.events().back().text, R"({"phase":"start","pct":100,"note":"Suche wird gestartet"})")
      << "the members in their order";
  EXPECT_TRUE(answers_soon(embed_port));
  EXPECT_FALSE(healthy(rerank_port));
  EXPECT_TRUE(host.gets(rerank_model_path).empty());
  EXPECT_FALSE(std::filesystem::exists(model_path(rerank_model_file)));

  ASSERT_EQ(command("install_local_search", {{"withReranker", true}}), core::ipc::Answer(nullptr));
  EXPECT_EQ(phases(), (std::vector<std::string>{"binary", "embed", "start", "rerank", "start"}));
  EXPECT_TRUE(answers_soon(embed_port));
  EXPECT_TRUE(answers_soon(rerank_port));
  EXPECT_EQ(core::to_json_text(command("local_search_status", json::object()).value()),
            R"({"binary":true,"embed_model":true,"rerank_model":true,"embed_running":true,"rerank_running":true})");

  ASSERT_EQ(command("stop_local_search", json::object()), core::ipc::Answer(nullptr));
  EXPECT_FALSE(healthy(embed_port));
  EXPECT_FALSE(healthy(rerank_port));
}

TEST_F(LlamaServer, StartUpStartsOnlyWhatTheSettingsChooseAndTheFilesAllow) {
  struct Case {
    const char* name;
    std::string embedding, reranker;
    std::vector<std::string_view> missing;
    std::vector<std::string> ports;  // the servers started, by port
  };
  const std::vector<Case> cases = {
      {"both local", " local ", "local", {}, {"8766", "8767"}},
      {"reranker not chosen", "local", "zeroentropy", {}, {"8766"}},
      {"reranker model missing", "local", "local", {rerank_model_file}, {"8766"}},
      {"embeddings elsewhere", "openai", "local", {}, {}},
      {"embedding model missing", "local", "local", {embed_model_file}, {}},
  };
  install_everything();
  for (const auto& c : cases) {
    std::filesystem::remove(home_.path() / "llama.log");
    for (const auto model : {embed_model_file, rerank_model_file}) {
      home_.write(model_path(model).lexically_relative(home_.path()), "GGUF");
    }
    for (const auto model : c.missing) std::filesystem::remove(model_path(model));
    settings::Settings chosen;
    chosen.embedding_provider = c.embedding;
    chosen.reranker_provider = c.reranker;
    ASSERT_TRUE(settings::write_settings_file(chosen));

    auto servers = std::make_shared<LlamaServers>();
    int handed = 0;
    spawn_if_active(servers, [&](std::function<void()> work) {
      ++handed;
      work();
    });
    std::vector<std::string> ports;
    for (const auto& start : llama_starts()) ports.push_back(start["argv"][5].get<std::string>());
    EXPECT_EQ(ports, c.ports) << c.name;
    EXPECT_EQ(handed, c.ports.empty() ? 0 : 1) << c.name;
    stop(*servers);
  }
}

// Nobody waits for the starts that the setup hook hands to the background: what keeps each from
// running must be read in the log.
TEST_F(LlamaServer, BackgroundStartsThatFailSayWhyInTheLog) {
  install_everything();
  ASSERT_TRUE(choose_local_search());
  env_.set("PARLOOM_STANDIN_LLAMA_MODE", "crash");
  auto servers = std::make_shared<LlamaServers>();
  ::testing::internal::CaptureStderr();
  spawn_if_active(servers, [](std::function<void()> work) { work(); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"parloom: embedding server: Embedding-Server nicht bereit (Timeout)\n",
                           "parloom: reranker server: Reranker-Server nicht bereit (Timeout)\n"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << " in " << logged;
  }
}

// The search starts without its reranker when that cannot come up; why must be read in the log.
TEST_F(LlamaServer, AStartOfTheSearchLogsWhyItsRerankerIsMissing) {
  install_everything();
  ASSERT_TRUE(choose_local_search());
  auto foreign = foreign_server(home_, rerank_port, {"--reranking", "--pooling", "rank"});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(wait_healthy(rerank_port, 20));
  auto state = make_shared_state();
  core::ipc::Context context{app_, *state};
  ::testing::internal::CaptureStderr();
  const auto answer = run_command("start_local_search", json::object(), context);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, core::ipc::Answer(nullptr)) << "the search works without it";
  EXPECT_NE(logged.find("parloom: reranker server: Port 8767 ist von einem anderen Programm belegt\n"),
            std::string::npos)
      << logged;
  stop(*state->llama);
  foreign->kill_group();
  foreign->wait();
}

}  // namespace
}  // namespace parloom::llama
