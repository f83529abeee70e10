// Code-block decoding throughput on peer blocks of the corpus, against the peer's
// whole decode of the same stream (opj_decompress, one process per run), so that the
// figures read as a ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "support/CorpusBlocks.h"

namespace {

void DecodeBlocks(benchmark::State& state, const char* stream) {
  kvtest::CutStream cs;
  if (!kvtest::CutBlocks(kvtest::ReadFile(kvtest::CorpusDir() + "/" + stream + ".j2k"), 0xFFFF, cs).empty()) {
    state.SkipWithError("cannot cut the stream");
    return;
  }
  auto decoder = kv::jd_codeblock_decoder::create();
  long long samples = 0;
  for (auto _ : state) {
    for (kvtest::CutBlock& b : cs.blocks) {
      decoder->decode(b.record);
      samples += b.record.rows * b.record.columns;
    }
    benchmark::DoNotOptimize(cs.blocks.front().record.samples.data());
  }
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

void PeerWholeDecode(benchmark::State& state, const char* stream) {
  const std::string cmd = "opj_decompress -quiet -i " + kvtest::CorpusDir() + "/" + stream +
                          ".j2k -o /tmp/kv_j2k_bench.pgx >/dev/null 2>&1";
  if (std::system("command -v opj_decompress >/dev/null") != 0) {
    state.SkipWithError("opj_decompress missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

BENCHMARK_CAPTURE(DecodeBlocks, lossless_64x64, "cb_big_g64");
BENCHMARK_CAPTURE(DecodeBlocks, modes63_33x25, "cb_modes63_g33");
BENCHMARK_CAPTURE(DecodeBlocks, bits16_33x25, "cb_bits16_g33");
BENCHMARK_CAPTURE(PeerWholeDecode, lossless_64x64, "cb_big_g64");

}  // namespace

BENCHMARK_MAIN();
