// The movie converter against zlib alone on the same movie bytes: a movie of
// deflated chunks only (the converter's walk over zlib's inflate), and one with
// lossless bitmaps (PWC decoding and the bitmaps' deflate at level 9) against
// inflating the bitmaps' original deflated data. Read the ratios of the pairs
// (Converter/Zlib); bytes_per_second counts the SWF produced.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterKvSwf2Swf.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::uint32_t v) {
  // Appends v least significant byte first, e.g. 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Compresses at level 9 in zlib format into a buffer sized by compressBound, then shrinks it to
// the length compress2 reports.
Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// A tag is one code byte, a four-byte little-endian payload length, then the payload, so a 10-byte
// payload makes 15 bytes.
void Tag(Bytes& kv, int code, const Bytes& payload) {
  kv.push_back(static_cast<std::uint8_t>(code));
  Put32(kv, static_cast<std::uint32_t>(payload.size()));
  kv.insert(kv.end(), payload.begin(), payload.end());
}

// Movie bytes that compress like a real movie's shapes and actions.
Bytes MovieBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b{'F', 'W', 'S', 8, 0, 0, 0, 0};
  while (b.size() < n) b.push_back(static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : b.size() % 61));
  return b;
}

struct Movie {
  Bytes container;
  std::vector<Bytes> deflated;  // what zlib alone inflates for the same movie
  std::size_t swfBytes = 0;
};

// Builds eight 64 KiB chunks tagged 100, the first `bitmaps` of them each followed by a bitmap
// tagged 20; deflated holds, in the same order, each piece zlib alone inflates.
Movie Build(int bitmaps) {
  Movie m;
  m.container = {'K', 'V', 0, 0};
  for (int i = 0; i < 8; ++i) {
    Bytes raw = MovieBytes(64 << 10, static_cast<unsigned>(i));
    Bytes z = Deflate(raw);
    Tag(m.container, 100, z);
    m.deflated.push_back(z);
    m.swfBytes += raw.size();
    if (i < bitmaps) {
      const int w = 256, h = 256, colours = 64;
      Bytes pixels;
      // (sin + cos + 2) lies in 0..4, so scaling by 64/4.01 keeps indices in 0..63; e.g. x = 0, y
      // = 0 gives 3 * 64 / 4.01 = 47.9, index 47.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          pixels.push_back(static_cast<std::uint8_t>(
              static_cast<int>((std::sin(x / 19.0) + std::cos(y / 13.0) + 2) * colours / 4.01) % colours));
      kv::pwc::PwcFrameHead head;
      head.rows = h;
      head.width = w;
      head.bits = 8;
      head.flags = kv::pwc::kPwcFlagPalette;
      for (int c = 0; c < colours; ++c)
        head.paletteBgr.push_back({std::uint8_t(c * 4), std::uint8_t(c), std::uint8_t(255 - c * 4)});
      head.declaredColours = colours;
      Bytes frame{std::uint8_t(i), 0};
      Bytes headBytes = kv::pwc::WritePwcFrameHead(head, false);
      frame.insert(frame.end(), headBytes.begin(), headBytes.end());
      // EncodePwcPixels is given the same rows, width, bits and colours as the frame head.
      auto coded = kv::pwc::EncodePwcPixels({h, w, 8, colours}, pixels);
      frame.insert(frame.end(), coded->begin(), coded->end());
      Tag(m.container, 20, frame);
      Bytes table;
      // The table holds each colour's three bytes in the reverse order of paletteBgr, then the
      // 65,536 indices: 192 + 65,536 = 65,728 bytes, of which a quarter, 16,432, goes to swfBytes.
      for (int c = 0; c < colours; ++c) table.insert(table.end(), {std::uint8_t(255 - c * 4), std::uint8_t(c), std::uint8_t(c * 4)});
      table.insert(table.end(), pixels.begin(), pixels.end());
      m.deflated.push_back(Deflate(table));
      m.swfBytes += table.size() / 4;  // about what the deflated bitmap takes
    }
  }
  // A tag with code 0 and an empty payload ends the container: five bytes, all zero.
  Tag(m.container, 0, {});
  return m;
}

void RunConverter(benchmark::State& state) {
  const Movie m = Build(static_cast<int>(state.range(0)));
  // The output buffer is four times the size estimate plus 1 MiB; produced keeps total_out from
  // the last iteration.
  Bytes out(m.swfBytes * 4 + (1 << 20));
  std::size_t produced = 0;
  for (auto _ : state) {
    ConvStream s;
    s.next_in = const_cast<std::uint8_t*>(m.container.data());
    s.avail_in = static_cast<std::uint32_t>(m.container.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    // The converter is created and freed inside the loop, so its set-up is timed with the
    // conversion.
    ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, nullptr);
    if (convertKvSwf2Swf(c, &s) != kConvOk) state.SkipWithError("conversion failed");
    freeConverterKvSwf2Swf(c);
    produced = s.total_out;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
}

void RunZlib(benchmark::State& state) {
  const Movie m = Build(static_cast<int>(state.range(0)));
  Bytes out(m.swfBytes * 4 + (1 << 20));
  std::size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    for (const Bytes& z : m.deflated) {
      // n is reset to the buffer's full size before each call because uncompress replaces it with
      // the inflated length; every piece reuses the same out buffer.
      uLongf n = static_cast<uLongf>(out.size());
      uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
      produced += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
}

// Each Converter/Zlib pair passes the same Arg, so Build makes the same movie for both rows and
// their ratio compares like with like.
BENCHMARK(RunConverter)->Name("Converter/chunks")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RunZlib)->Name("Zlib/chunks")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RunConverter)->Name("Converter/chunks+4bitmaps")->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(RunZlib)->Name("Zlib/chunks+4bitmaps")->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
