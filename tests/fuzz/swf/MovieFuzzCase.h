#pragma once
// One fuzz run of the movie converter: the output room comes from the input's first two
// bytes; a success must account for every byte, a failure must hand the stream back as
// it was. `opener` replaces the JPEG 2000 decoder (nullptr: the real one).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterKvSwf2Swf.h"

inline int FuzzMovie(const std::uint8_t* data, std::size_t size, J2kDecoderOpener opener) {
  constexpr std::size_t kMaxRoom = 1 << 20;
  if (size < 2) return 0;
  const std::size_t room = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 16 % kMaxRoom;
  std::vector<std::uint8_t> in(data + 2, data + size);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room + 1]);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  s.next_out = out.get();
  s.avail_out = static_cast<std::uint32_t>(room);
  ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, nullptr);
  if (!c) return 0;
  if (opener) c->SetJ2kDecoderOpener(opener);
  const ConvStream given = s;
  const int code = convertKvSwf2Swf(c, &s);
  freeConverterKvSwf2Swf(c);
  if (code == kConvOk) {
    if (given.avail_out - s.avail_out != s.total_out || s.avail_in != 0) __builtin_trap();
  } else if (std::memcmp(&s, &given, sizeof s) != 0) {
    __builtin_trap();
  }
  return 0;
}
