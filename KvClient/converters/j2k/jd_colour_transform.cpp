/*
 * Checks that three component lines agree, then runs the inverse colour-transform kernel that
 * matches their storage kind. The kernel is RCT for reversible lines, 16-bit fixed-point ICT for
 * irreversible 16-bit lines, and float ICT otherwise. A second routine maps any line kind to
 * clamped 8-bit samples with a stride, so the bytes can be written straight into interleaved pixel
 * rows.
 */
#include "KvClient/converters/j2k/jd_colour_transform.h"

#include <algorithm>
#include <cmath>

#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

void jd_inverse_colour_transform(jd_line& c0, jd_line& c1, jd_line& c2, int count, jd_line_path path) {
  // A negative count takes c0's width, so the width check below still fails if c1 or c2 is
  // narrower.
  if (count < 0) count = c0.width();
  // The kind flags are compared against c0 only, because c0 alone then picks the kernel.
  if (c1.is_16bit() != c0.is_16bit() || c2.is_16bit() != c0.is_16bit() ||
      c1.is_reversible() != c0.is_reversible() || c2.is_reversible() != c0.is_reversible() ||
      count > std::min({c0.width(), c1.width(), c2.width()})) {
    jd_raise_error("Illegal colour transform specified when image has insufficient or incompatible colour components.");
  }
  if (c0.is_reversible()) {
    if (c0.is_16bit()) {
      jd_rct16(c0.buf16(), c1.buf16(), c2.buf16(), count, path);
    } else {
      jd_rct32(c0.buf32(), c1.buf32(), c2.buf32(), count, path);
    }
  } else if (c0.is_16bit()) {
    jd_ict16(c0.buf16(), c1.buf16(), c2.buf16(), count, path);
  } else {
    jd_ict_float(c0.buf_float(), c1.buf_float(), c2.buf_float(), count, path);
  }
}

void jd_line_to_bytes(const jd_line& line, int precision, std::uint8_t* out, int stride) {
  // Adds the mid-level offset and clamps, so a value of 0 becomes byte 128.
  auto put = [](std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v + 128, 0, 255)); };
  auto to8 = [](std::int64_t v, int p) -> std::int64_t {
    // For p = 13 (fixed point) this is (v + 16) >> 5, so v = 4096 gives 128 and a byte of 255
    // after clamping. For p = 4 it shifts left, so 7 becomes 112.
    if (p > 8) return (v + (std::int64_t{1} << (p - 9))) >> (p - 8);
    return v << (8 - p);
  };
  const int width = line.width();
  if (line.is_float()) {
    const float* s = line.buf_float();
    for (int x = 0; x < width; ++x) {
      // For example, 0.25 becomes 64 and then byte 192.
      const float scaled = std::clamp(s[x] * 256.0f, -1024.0f, 1024.0f);  // NaN-free and in range for lround
      out[static_cast<std::ptrdiff_t>(x) * stride] = put(std::isnan(scaled) ? 0 : std::lround(scaled));
    }
    return;
  }
  // Only reversible lines use the caller's precision; 16-bit irreversible lines are fixed point
  // with 13 fraction bits.
  const int p = line.is_reversible() ? std::clamp(precision, 1, 38) : jd_line::kFixedFractionBits;
  if (line.is_16bit()) {
    const std::int16_t* s = line.buf16();
    for (int x = 0; x < width; ++x) out[static_cast<std::ptrdiff_t>(x) * stride] = put(to8(s[x], p));
  } else {
    const std::int32_t* s = line.buf32();
    for (int x = 0; x < width; ++x) out[static_cast<std::ptrdiff_t>(x) * stride] = put(to8(s[x], p));
  }
}

}  // namespace kv
