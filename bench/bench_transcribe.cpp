// Parloom's own work per voice-memo piece of 25 seconds (the longest a piece gets), the server
// and curl excluded: finding the PCM in the converted WAV, the piece's WAV file as base64, the
// request body, and its JSON text written to the private body file curl reads.
#include <benchmark/benchmark.h>

#include <string>

#include "capture/pipeline.h"
#include "core/files.h"
#include "core/json_text.h"
#include "meetings/transcribe.h"

namespace {

std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int b = 0; b < bytes; ++b) out += static_cast<char>((value >> (8 * b)) & 0xff);
  return out;
}

void MemoPiece(benchmark::State& state) {
  // 16 kHz mono 16-bit: 25 s less one sample, which still goes as one piece.
  const std::string pcm(799998, '\x21');
  const std::string fmt = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
  const std::string wav = "RIFF" + le(static_cast<std::uint32_t>(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + fmt +
                          "data" + le(static_cast<std::uint32_t>(pcm.size()), 4) + pcm;
  for (auto _ : state) {
    const auto data = parloom::transcribe::memo_pcm(wav);
    const auto pieces = parloom::transcribe::chunk_pcm(data->size());
    if (pieces.size() != 1) state.SkipWithError("not one piece");
    const auto body = parloom::transcribe::memo_request(parloom::transcribe::wav_base64(*data), "de");
    const auto file = parloom::core::create_temp_file("parloom-bench-", ".json", parloom::core::to_json_text(body));
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(MemoPiece)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
