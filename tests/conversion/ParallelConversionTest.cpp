// Conversions on several threads at once give what each gives alone: peer code-streams
// and damaged ones (whose decoder messages go through each thread's own sinks).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ConversionInputs.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = convtest::J2kOutcome;

// The first argument is always 85, and the output room is twice the input size plus 102400 bytes,
// so a 1000-byte code-stream gets 104400.
Outcome Convert(const Bytes& in) { return convtest::ConvertJ2k(in, 85, static_cast<uint32_t>(2 * in.size() + 102400)); }

}  // namespace

TEST(ParallelConversion, ThreadsGiveWhatEachGivesAlone) {
  const std::filesystem::path corpus = std::filesystem::path(KV_SOURCE_DIR) / "tests/data/j2k/corpus";
  std::vector<Bytes> inputs;
  for (const char* name : {"lossless_c24", "lossy97_g33", "tiles_g33", "cut_40pc_lossless_g33",
                           "patch_siz_lossless_c24", "patch_data0_modes63_g33"}) {
    std::ifstream f(corpus / (std::string(name) + ".j2k"), std::ios::binary);
    ASSERT_TRUE(f) << name;
    inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Each input is first converted once on this thread, and these results are the reference for
  // every threaded run.
  std::vector<Outcome> alone;
  for (const Bytes& in : inputs) alone.push_back(Convert(in));
  int failures = 0;
  for (const Outcome& o : alone) failures += o.code != kConvOk;
  // The corpus must mix failures with successes, so that the decoder's error path and its normal
  // path both run concurrently.
  ASSERT_GT(failures, 0) << "some inputs must go through the decoder's error path";
  ASSERT_LT(failures, static_cast<int>(alone.size()));

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::vector<Outcome>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Thread t starts its rotation at input t, so at any moment the threads are converting
        // different inputs.
        for (size_t i = 0; i < inputs.size(); ++i) seen[t].push_back(Convert(inputs[(i + t) % inputs.size()]));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < seen[t].size(); ++k) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " conversion " << k);
      // Conversion k of thread t used input (k mod n + t) mod n: with 6 inputs, thread 2's
      // conversion 9 is input (3 + 2) mod 6 = 5.
      EXPECT_TRUE(seen[t][k] == alone[(k % inputs.size() + t) % inputs.size()]);
    }
  }
}
