#pragma once
// Code-streams made for the conversion tests, and a JPEG 2000 conversion of one.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "converters/ConverterApi.h"

namespace convtest {

// A legal code-stream of width x height x components, 8-bit, one tile, every packet
// empty, with `padding` bytes of comment segments: its picture costs memory, not work.
inline std::vector<uint8_t> EmptyCodestream(uint32_t width, uint32_t height, uint16_t components, uint32_t padding) {
  std::vector<uint8_t> b;
  auto u8 = [&](uint32_t v) { b.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) { u8(v >> 8); u8(v); };
  auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
  u16(0xFF4F);
  u16(0xFF51);
  u16(38 + 3 * components);
  u16(0);
  for (uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u}) u32(v);
  u16(components);
  for (int c = 0; c < components; ++c) {
    u8(7);
    u8(1);
    u8(1);
  }
  u16(0xFF52);  // COD: LRCP, one layer, colour transform for three, no levels, 64x64
  u16(12);
  for (uint32_t v : {0u, 0u, 0u, 1u, components == 3 ? 1u : 0u, 0u, 4u, 4u, 0u, 1u}) u8(v);
  u16(0xFF5C);  // QCD: no quantisation, one band
  u16(4);
  u8(0x40);
  u8(8 << 3);
  while (padding > 0) {
    const uint32_t n = std::min<uint32_t>(padding, 60000);
    u16(0xFF64);
    u16(n + 4);
    u16(1);
    b.insert(b.end(), n, 'x');
    padding -= n;
  }
  const uint32_t packets = components;
  u16(0xFF90);
  u16(10);
  u16(0);
  u32(12 + 2 + packets);
  u8(0);
  u8(1);
  u16(0xFF93);
  b.insert(b.end(), packets, 0);
  u16(0xFFD9);
  return b;
}

// A code-stream converted to JPEG at a quality into `room` bytes: the result code and,
// on success, the JPEG.
struct J2kOutcome {
  int code = -1;
  std::vector<uint8_t> jpeg;
  bool operator==(const J2kOutcome&) const = default;
};

inline J2kOutcome ConvertJ2k(const std::vector<uint8_t>& in, int quality, uint32_t room) {
  std::vector<uint8_t> out(room);
  ConvStream s;
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uint32_t>(in.size());
  s.next_out = out.data();
  s.avail_out = room;
  ConvParams p;
  p.param = quality;
  ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, &p);
  J2kOutcome o;
  o.code = convertJ2k2Jpeg(c, &s);
  freeConverterJ2k2Jpeg(c);
  if (o.code == kConvOk) o.jpeg.assign(out.begin(), out.begin() + s.total_out);
  return o;
}

}  // namespace convtest
