#pragma once
// What the create/convert/free functions do at the boundary to the engine, so
// that each of them is one line and no failure reaches the engine:
//   ConverterPWC2Gif* initConverterPWC2Gif(const ConvOptions* o, const ConvParams* p) {
//     return CreateConverter<ConverterPWC2Gif>(o, p); }
//   int convertPWC2Gif(ConverterPWC2Gif* c, ConvStream* s) { return RunConverterGuarded(c, s); }
//   void freeConverterPWC2Gif(ConverterPWC2Gif* c) { FreeConverter(c); }
#include <new>

#include "ImgConverter.h"

// A new converter, or null when it cannot be made (memory, or any failure of its constructor).
template <typename C>
C* CreateConverter(const ConvOptions* options, const ConvParams* params) noexcept {
  try {
    return new (std::nothrow) C(options, params);
  } catch (...) {
    return nullptr;
  }
}

// kConvNoConverter for null; kConvException when anything escapes the run.
int RunConverterGuarded(ImgConverter* converter, ConvStream* stream) noexcept;

// kConvNoConverter for null; otherwise the run's code, with no guard of its own.
int RunConverterUnguarded(ImgConverter* converter, ConvStream* stream);

// Destroys the converter; null is ignored.
void FreeConverter(ImgConverter* converter) noexcept;
