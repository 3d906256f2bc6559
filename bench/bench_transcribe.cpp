// Parloom's own work per 25-second voice-memo piece, the server excluded: finding the PCM in the
// converted WAV, the piece's WAV file as base64, the request body and its JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_text.h"
#include "pipeline.h"
#include "transcribe.h"

namespace {

std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int b = 0; b < bytes; ++b) out += static_cast<char>((value >> (8 * b)) & 0xff);
  return out;
}

void MemoPiece(benchmark::State& state) {
  const std::string pcm(799999 + 1, '\x21');  // 25 s at 16 kHz mono 16-bit
  const std::string fmt = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
  const std::string wav = "RIFF" + le(static_cast<std::uint32_t>(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + fmt +
                          "data" + le(static_cast<std::uint32_t>(pcm.size()), 4) + pcm;
  for (auto _ : state) {
    const auto data = parloom::pipeline::memo_pcm(wav);
    for (const auto& [begin, end] : parloom::transcribe::chunk_pcm(data->size())) {
      const auto body = parloom::pipeline::memo_request(
          parloom::transcribe::wav_base64(std::string_view(*data).substr(begin, end - begin)), "de");
      benchmark::DoNotOptimize(parloom::core::to_json_text(body));
    }
  }
}
BENCHMARK(MemoPiece)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
