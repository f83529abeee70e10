#pragma once
// Containers, bitmaps and peers for the movie converter tests.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterKvSwf2Swf.h"
#include "KvClient/converters/J2kImageDecoder.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace swftest {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline std::uint32_t Le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
inline std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return Le16(b, at) | (Le16(b, at + 2) << 16);
}
inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

inline Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}
inline Bytes Inflate(const std::uint8_t* data, std::size_t size, std::size_t expect) {
  Bytes out(expect + 1);
  uLongf got = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &got, data, static_cast<uLong>(size)) != Z_OK) return {};
  out.resize(got);
  return out;
}

// A container under construction.
struct Container {
  Bytes bytes{'K', 'V', 0, 0};
  Container& Tag(int code, const Bytes& payload) {
    bytes.push_back(static_cast<std::uint8_t>(code));
    Put32(bytes, static_cast<std::uint32_t>(payload.size()));
    Append(bytes, payload);
    return *this;
  }
  Container& Chunk(const Bytes& raw) { return Tag(100, Deflate(raw)); }
  Container& End() { return Tag(0, {}); }
};

// The first bytes of an uncompressed movie: "FWS", version, length (to be
// patched), then whatever follows.
inline Bytes SwfStart(std::uint32_t claimedLength = 0x11223344, std::size_t extra = 13) {
  Bytes b{'F', 'W', 'S', 6};
  Put32(b, claimedLength);
  for (std::size_t i = 0; i < extra; ++i) b.push_back(static_cast<std::uint8_t>(0x40 + i));
  return b;
}

// A colour-mapped picture: indices top row first and an RGB palette.
struct Picture {
  int width = 0, height = 0, bits = 8;
  std::vector<std::array<std::uint8_t, 3>> rgb;  // empty: the frame carries no palette
  Bytes pixels;
};

inline Picture MakePicture(int width, int height, int bits, int colours, bool palette, unsigned seed) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bits = bits;
  if (palette)
    for (int i = 0; i < colours; ++i)
      p.rgb.push_back({std::uint8_t(i * 37 + 11), std::uint8_t(i * 91 + 5), std::uint8_t(255 - i * 13)});
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.pixels.push_back(static_cast<std::uint8_t>(((x / 3 + y * 2) + (rng() % 4 == 0 ? rng() : 0)) % colours));
  return p;
}

// One PWC movie frame (no colour-count byte), rows coded top row first.
inline Bytes PwcFrame(const Picture& p) {
  kv::pwc::PwcFrameHead head;
  head.rows = p.height;
  head.width = p.width;
  head.bits = p.bits;
  head.flags = p.rgb.empty() ? 0 : kv::pwc::kPwcFlagPalette;
  for (const auto& c : p.rgb) head.paletteBgr.push_back({c[2], c[1], c[0]});
  const int colours = p.rgb.empty() ? (p.bits == 1 ? 2 : 1 << p.bits) : static_cast<int>(p.rgb.size());
  head.declaredColours = colours;
  Bytes frame = kv::pwc::WritePwcFrameHead(head, false);
  auto coded = kv::pwc::EncodePwcPixels({p.height, p.width, p.bits, colours}, p.pixels);
  EXPECT_TRUE(coded.ok());
  if (coded.ok()) Append(frame, *coded);
  return frame;
}

inline Bytes WithId(std::uint32_t id, const Bytes& body) {
  Bytes b;
  Put16(b, id);
  Append(b, body);
  return b;
}

// What the converter answered and wrote.
struct Outcome {
  int code = -1;
  Bytes out;
  ConvStream before, after;
};

// Runs the container through the engine's functions with an output room of
// exactly `room` bytes (a heap block of that size, so that a write past it is
// caught), the JPEG 2000 converter made on `opener` when given.
inline Outcome Convert(const Bytes& container, std::size_t room, J2kDecoderOpener opener = nullptr,
                       int quality = 85) {
  Outcome o;
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[container.size() ? container.size() : 1]);
  if (!container.empty()) std::memcpy(in.get(), container.data(), container.size());
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room ? room : 1]);
  ConvStream s;
  s.next_in = in.get();
  s.avail_in = static_cast<std::uint32_t>(container.size());
  s.next_out = out.get();
  s.avail_out = static_cast<std::uint32_t>(room);
  o.before = s;
  ConvParams params{quality};
  ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, &params);
  if (!c) return o;
  if (opener) c->SetJ2kDecoderOpener(opener);
  o.code = convertKvSwf2Swf(c, &s);
  freeConverterKvSwf2Swf(c);
  o.after = s;
  if (o.code == kConvOk) o.out.assign(out.get(), out.get() + (room - s.avail_out));
  return o;
}

// One tag of an SWF tag list.
struct SwfTag {
  int code = 0;
  std::size_t body = 0;  // offset of the body in the movie
  std::uint32_t length = 0;
};

// The tags from `at` on, as an SWF reader walks them; false when one runs past the end.
inline bool WalkSwfTags(const Bytes& swf, std::size_t at, std::vector<SwfTag>& tags) {
  while (at + 2 <= swf.size()) {
    const std::uint32_t head = Le16(swf, at);
    at += 2;
    SwfTag t;
    t.code = static_cast<int>(head >> 6);
    t.length = head & 63;
    if (t.length == 63) {
      if (at + 4 > swf.size()) return false;
      t.length = Le32(swf, at);
      at += 4;
    }
    t.body = at;
    if (t.length > swf.size() - at) return false;
    at += t.length;
    tags.push_back(t);
  }
  return at == swf.size();
}

// Decodes a JPEG (with libjpeg's decompressor); a stream made of a tables-only
// part and an image part is read as one after dropping the EOI/SOI between them.
struct Decoded {
  int width = 0, height = 0, components = 0;
  Bytes pixels;
};
inline bool DecodeJpeg(Bytes jpeg, Decoded& d) {
  for (std::size_t i = 2; i + 4 <= jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD9 && jpeg[i + 2] == 0xFF && jpeg[i + 3] == 0xD8) {
      jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4));
      break;
    }
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.output_components;
  d.pixels.resize(static_cast<std::size_t>(d.width) * d.height * d.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * d.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// A stand-in for the JPEG 2000 decoder: its "code-stream" is 'R' 'A' 'W',
// width, height, components (one byte each) and the samples; 'E' raises a
// decoder error, 'X' throws something the converter does not know.
class RawDecoder : public J2kImageDecoder {
 public:
  RawDecoder(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 'E') kv::jd_raise_error("Code-stream must start with an SOC marker!");
    if (size > 0 && data[0] == 'X') throw std::runtime_error("unexpected");
    if (size < 6 || std::memcmp(data, "RAW", 3) != 0) kv::jd_raise_error("Code-stream must start with an SOC marker!");
    width_ = data[3];
    height_ = data[4];
    components_ = data[5];
    const std::size_t need = static_cast<std::size_t>(width_) * height_ * components_;
    if (size - 6 < need) kv::jd_raise_error("Unexpected end of code-stream!");
    pixels_.assign(data + 6, data + 6 + need);
  }
  int Height() const override { return height_; }
  int Width() const override { return width_; }
  int Components() const override { return components_; }
  void DecodeTo8Bit(std::uint8_t* out) override { std::memcpy(out, pixels_.data(), pixels_.size()); }

 private:
  int width_ = 0, height_ = 0, components_ = 0;
  Bytes pixels_;
};

inline std::unique_ptr<J2kImageDecoder> OpenRaw(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<RawDecoder>(data, size);
}

inline Bytes RawImage(int width, int height, int components, unsigned seed) {
  Bytes b{'R', 'A', 'W', std::uint8_t(width), std::uint8_t(height), std::uint8_t(components)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        b.push_back(static_cast<std::uint8_t>((x * 4 + y * 3 + c * 40 + static_cast<int>(seed)) & 0xFF));
  return b;
}

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline bool HasProgram(const char* path) { return access(path, X_OK) == 0; }
// Runs a shell command; its exit status, with stdout in `out` when given.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace swftest
