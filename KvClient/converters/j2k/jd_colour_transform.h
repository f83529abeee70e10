#pragma once
// The inverse colour transforms of ISO/IEC 15444-1 Annex G over the first three
// components of a tile, and the conversion of decoded lines to 8-bit samples.
#include <cstdint>

#include "KvClient/converters/j2k/jd_line_kernels.h"

namespace kv {

class jd_line;

// Converts (Y, Cb, Cr) in place to (R, G, B): the reversible transform (RCT) for
// reversible lines, else the irreversible one (ICT), chosen by the first line.
// `count` samples, or every sample of the lines when negative. The three lines
// must agree in kind and hold at least `count` samples.
void jd_inverse_colour_transform(jd_line& c0, jd_line& c1, jd_line& c2, int count = -1,
                                 jd_line_path path = jd_default_line_path());

// Writes the line's samples as bytes 0..255 to out[0], out[stride], ...:
// integers of `precision` bits (16-bit fixed point counts as kFixedFractionBits)
// are shifted to 8 bits with rounding, floats scaled by 256; then 128 is added
// and the value clamped.
void jd_line_to_bytes(const jd_line& line, int precision, std::uint8_t* out, int stride);

}  // namespace kv
