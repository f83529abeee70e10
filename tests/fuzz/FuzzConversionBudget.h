#pragma once
// What the image targets let one conversion decode. Under the sanitizers and the
// fuzzer's instrumentation the decoders run 40 to 70 times slower than in the
// product, so an input well within the product's budget may run for seconds (a
// 208 KB code-stream of 1,443 tiles: 13.6 s; 40 flat PWC frames: 11 s). The image
// targets divide every conversion budget and take inputs of at most 4 KB (their
// -max_len), so that the costliest input within them runs in about a second.
#include <cstdint>

#include "KvClient/converters/ConversionBudget.h"

inline constexpr std::uint32_t kFuzzBudgetDivisor = 32;

// Call once, before the first conversion (LLVMFuzzerInitialize).
inline void DivideConversionBudgetsForFuzzing() { ConversionBudget::SetAllowanceDivisor(kFuzzBudgetDivisor); }
