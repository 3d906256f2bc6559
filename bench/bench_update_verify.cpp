// Checking a downloaded update's minisign signature: time and peak memory for artifacts of 20 and
// 200 MB, each checked in a child process of its own so that its peak is its own. Keys and
// signatures come from the real minisign. Run: cmake --preset bench &&
// cmake --build build --target bench_update_verify && ./build/bench/bench_update_verify
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/minisign.h"
#include "support/minisign_keys.h"

namespace {

namespace fs = std::filesystem;
using parloom::testing::base64;
using parloom::testing::MinisignKey;

// Written a megabyte at a time: the benchmark itself never holds the artifact.
void write_artifact(const fs::path& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < megabytes; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i * 31 + j);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

struct Measured {
  bool verified = false;
  double seconds = 0;
  long peak_kb = 0;
};

Measured measure(const fs::path& artifact, const std::string& signature, const std::string& key) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = parloom::core::minisign::verify_file_encoded(artifact, signature, key).has_value();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Measured result{ok, seconds, 0};
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measured result;
  [[maybe_unused]] auto n = ::read(pipe_fds[0], &result, sizeof result);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  result.peak_kb = usage.ru_maxrss;
  return result;
}

}  // namespace

int main() {
  if (!parloom::testing::have_minisign()) {
    std::fprintf(stderr, "bench_update_verify: needs /usr/bin/minisign\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "parloom-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const MinisignKey key(dir / "keys", "release");
  std::printf("| artifact | signature | verified | time | peak memory of the check |\n|---|---|---|---|---|\n");
  for (const std::size_t megabytes : {std::size_t{20}, std::size_t{200}}) {
    const fs::path artifact = dir / ("artifact-" + std::to_string(megabytes) + ".tar.gz");
    write_artifact(artifact, megabytes);
    for (const bool legacy : {false, true}) {
      const std::string signature = base64(key.sign(artifact, legacy));
      measure(artifact, signature, key.public_key());  // warm the page cache
      const Measured result = measure(artifact, signature, key.public_key());
      std::printf("| %zu MB | %s | %s | %.0f ms | %.1f MB |\n", megabytes, legacy ? "legacy (Ed)" : "prehashed (ED)",
                  result.verified ? "yes" : "NO", result.seconds * 1000, static_cast<double>(result.peak_kb) / 1024);
    }
    fs::remove(artifact);
  }
  fs::remove_all(dir);
  return 0;
}
