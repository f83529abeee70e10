// The bmp2gif stage against giflib's encoder on the same pictures: time per
// picture and output size. Read the ratios of the pairs (Ours/Giflib).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cmath>
#include <random>
#include <vector>

#include "KvClient/converters/BmpWriter.h"
#include "KvClient/converters/ConverterBmp2Gif.h"
#include "KvClient/converters/MemFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One test picture: a colour table plus one palette index per pixel, addressed as rows[y][x].
struct Picture {
  int width, height, colors;
  GifColorMap map;
  Array2D<std::uint8_t> rows;
};

// kind 0: smooth bands (like a drawing), 1: noise (worst case for LZW).
Picture MakePicture(int width, int height, int colors, int kind) {
  Picture p{width, height, colors, {}, Array2D<std::uint8_t>(static_cast<std::size_t>(width), static_cast<std::size_t>(height))};
  p.map.count = colors;
  for (int i = 0; i < colors; ++i) {
    // Red rises and blue falls across the table while green steps by 7 modulo 256, so neighbouring
    // indices get different colours; with 256 colours index 128 is (127, 128, 128).
    p.map.red[i] = i * 255 / colors;
    p.map.green[i] = (i * 7) & 0xFF;
    p.map.blue[i] = 255 - i * 255 / colors;
  }
  // Fixed seed, so every run and both benchmarks encode the same noise picture and their sizes
  // compare.
  std::mt19937 rng(1);
  // For kind 0, sin + cos + 2 lies in 0..4, and dividing by 4.01 keeps the product below colors,
  // so the % colors never changes the index.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.rows[static_cast<std::size_t>(y)][x] = static_cast<std::uint8_t>(
          kind == 0 ? static_cast<int>((std::sin(x / 37.0) + std::cos(y / 23.0) + 2) * colors / 4.01) % colors
                    : static_cast<int>(rng() % static_cast<unsigned>(colors)));
  return p;
}

Bytes Frame(const Picture& p) {
  // One byte per pixel plus 4096 bytes of room for the headers and the colour table.
  Bytes out(static_cast<std::size_t>(p.width) * p.height + 4096);
  MemFile f(out.data(), static_cast<std::uint32_t>(out.size()));
  // Two zero little-endian 16-bit words are written before the bitmap, so the frame handed to the
  // converter starts with four zero bytes.
  f.WriteLe16(0);
  f.WriteLe16(0);
  BmpWriter::Write(f, BmpWriter::kWindows, 8, p.map, p.rows, p.width, p.height);
  // Trimmed to the bytes actually written; place() is the write position.
  out.resize(f.place());
  return out;
}

void Ours(benchmark::State& state) {
  Picture p = MakePicture(512, 512, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Bytes frame = Frame(p);
  Bytes out(frame.size() * 4);
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh converter in every iteration, so its set-up is timed with the encode, as EGifOpen is
    // in Giflib.
    ConverterBmp2Gif conv(nullptr, nullptr);
    ConvStream s{frame.data(), static_cast<std::uint32_t>(frame.size()), 0, out.data(),
                 static_cast<std::uint32_t>(out.size()), 0};
    if (conv.Run(&s) != 0) state.SkipWithError("conversion failed");
    // Each iteration encodes the same frame, so the last size stands for all of them.
    size = s.total_out;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gif_bytes"] = static_cast<double>(size);
  // Throughput is counted in pixels, the same way in both benchmarks, so each pair reads as a
  // ratio.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * p.width * p.height);
}

// giflib output callback: appends each block to the vector passed to EGifOpen as user data;
// returning n tells giflib that all bytes were taken.
int Collect(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

void Giflib(benchmark::State& state) {
  Picture p = MakePicture(512, 512, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // giflib colour maps need a power-of-two size: the smallest bits with 2^bits >= colors, so 16
  // colours give 4 bits and 2 colours give 1; entries past colors stay zero.
  int bits = 1;
  while ((1 << bits) < p.colors) ++bits;
  std::vector<GifColorType> colors(static_cast<std::size_t>(1) << bits);
  for (int i = 0; i < p.colors; ++i)
    colors[static_cast<std::size_t>(i)] = {static_cast<GifByteType>(p.map.red[i]), static_cast<GifByteType>(p.map.green[i]),
                                           static_cast<GifByteType>(p.map.blue[i])};
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, Collect, &err);
    ColorMapObject* map = GifMakeMapObject(1 << bits, colors.data());
    EGifPutScreenDesc(g, p.width, p.height, bits, 0, map);
    EGifPutImageDesc(g, 0, 0, p.width, p.height, false, nullptr);
    for (int y = 0; y < p.height; ++y) EGifPutLine(g, p.rows[static_cast<std::size_t>(y)], p.width);
    // Closing writes the trailer and frees g; its status is not checked.
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gif_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * p.width * p.height);
}

}  // namespace

// Arguments are colour count and picture kind: 256 colours on bands and on noise, 16 on bands, 2
// on noise.
BENCHMARK(Ours)->Args({256, 0})->Args({256, 1})->Args({16, 0})->Args({2, 1});
BENCHMARK(Giflib)->Args({256, 0})->Args({256, 1})->Args({16, 0})->Args({2, 1});
