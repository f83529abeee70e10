// Decode speed of the three PWC models against giflib decoding the same picture
// from GIF. Counters: megapixels per second ("MP/s"), coded bytes and the binary
// decisions coded per pixel. Real GIFs join the synthetic pictures when KV_PWC_GIFS
// names a folder of them (bench/pwc/run.sh makes photo GIFs): each file's first image,
// as PWC and as the file itself, and the range coder alone over as many decisions.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "KvClient/converters/pwc/PwcRangeCoder.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A web-graphic-like picture: flat areas, stripes, a gradient band and some noise.
std::vector<uint8_t> Picture(int colours) {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight);
  uint32_t s = 1;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      s = s * 1103515245u + 12345u;
      int v;
      const int cx = x - 320, cy = y - 240;
      if (cx * cx + cy * cy < 120 * 120)
        v = 1;
      else if (y > 380)
        v = (x / 10) % colours;
      else if ((s >> 16) % 50 == 0)
        v = (s >> 20) % colours;
      else
        v = (y / 40 + x / 160) % 3;
      px[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(v % colours);
    }
  return px;
}

struct MemOut {
  std::vector<uint8_t> bytes;
};
int WriteMem(GifFileType* gif, const GifByteType* data, int n) {
  auto* m = static_cast<MemOut*>(gif->UserData);
  m->bytes.insert(m->bytes.end(), data, data + n);
  return n;
}
struct MemIn {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};
int ReadMem(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<MemIn*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(n), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, k);
  m->pos += k;
  return static_cast<int>(k);
}

std::vector<uint8_t> ToGif(const std::vector<uint8_t>& px, int colours) {
  MemOut out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, WriteMem, &err);
  int bits = 1;
  while ((1 << bits) < colours) ++bits;
  ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
  for (int i = 0; i < (1 << bits); ++i) map->Colors[i] = {uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 7)};
  EGifPutScreenDesc(gif, kWidth, kHeight, bits, 0, map);
  EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr);
  for (int y = 0; y < kHeight; ++y)
    EGifPutLine(gif, const_cast<GifPixelType*>(px.data() + static_cast<size_t>(y) * kWidth), kWidth);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out.bytes;
}

class NullSink : public kv::pwc::PwcRowSink {
 public:
  bool PutRow(int, std::span<const uint8_t> packed) override {
    benchmark::DoNotOptimize(packed.data());
    return true;
  }
};

// Decodes the pixels' PWC form again and again: megapixels a second and the coded bytes.
void DecodeLoop(benchmark::State& state, const kv::pwc::PwcImageInfo& info, const std::vector<uint8_t>& px) {
  auto coded = kv::pwc::EncodePwcPixels(info, px);
  if (!coded.ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  int64_t decisions = 0;
  for (auto _ : state) {
    kv::pwc::SpanByteSource src(*coded);
    NullSink sink;
    auto dec = kv::pwc::PwcRowDecoder::Create(info, src, sink);
    decisions = (*dec)->DecodeAllRows();
    benchmark::DoNotOptimize(decisions);
  }
  const double pixels = double(info.width) * info.rows;
  state.counters["MP/s"] = benchmark::Counter(pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(coded->size());
  // Binary decisions the format codes per pixel: each waits for the one before it.
  state.counters["decisions/px"] = static_cast<double>(decisions) / pixels;
}

void BM_PwcDecode(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int colours = 1 << bits;
  DecodeLoop(state, kv::pwc::PwcImageInfo{kHeight, kWidth, bits, colours}, Picture(colours));
}

void BM_GifDecode(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const std::vector<uint8_t> gifBytes = ToGif(Picture(1 << bits), 1 << bits);
  std::vector<GifPixelType> line(kWidth);
  for (auto _ : state) {
    MemIn in{gifBytes};
    int err = 0;
    GifFileType* gif = DGifOpen(&in, ReadMem, &err);
    GifRecordType type;
    while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
      if (type == IMAGE_DESC_RECORD_TYPE) {
        DGifGetImageDesc(gif);
        for (int y = 0; y < kHeight; ++y) DGifGetLine(gif, line.data(), kWidth);
        benchmark::DoNotOptimize(line.data());
      } else if (type == EXTENSION_RECORD_TYPE) {
        int code;
        GifByteType* ext;
        DGifGetExtension(gif, &code, &ext);
        while (ext) DGifGetExtensionNext(gif, &ext);
      }
    }
    DGifCloseFile(gif, &err);
  }
  state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(gifBytes.size());
}

BENCHMARK(BM_PwcDecode)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecode)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// A GIF file's first image: its indices (top row first), size and colour count.
struct GifPicture {
  std::vector<uint8_t> file;
  std::vector<uint8_t> pixels;
  int width = 0, height = 0, colours = 0;
};

bool ReadGifPicture(const std::filesystem::path& path, GifPicture& out) {
  std::ifstream f(path, std::ios::binary);
  out.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  MemIn in{out.file};
  int err = 0;
  GifFileType* gif = DGifOpen(&in, ReadMem, &err);
  if (!gif) return false;
  const bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0;
  if (ok) {
    const SavedImage& image = gif->SavedImages[0];
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    out.width = image.ImageDesc.Width;
    out.height = image.ImageDesc.Height;
    out.colours = map ? map->ColorCount : 256;
    out.pixels.assign(image.RasterBits, image.RasterBits + static_cast<size_t>(out.width) * out.height);
  }
  DGifCloseFile(gif, &err);
  return ok && !out.pixels.empty();
}

void PwcOfFile(benchmark::State& state, const GifPicture& p) {
  const int bits = p.colours <= 2 ? 1 : p.colours <= 16 ? 4 : 8;
  DecodeLoop(state, kv::pwc::PwcImageInfo{p.height, p.width, bits, p.colours}, p.pixels);
}

void GifOfFile(benchmark::State& state, const GifPicture& p) {
  std::vector<GifPixelType> line(static_cast<size_t>(p.width));
  for (auto _ : state) {
    MemIn in{p.file};
    int err = 0;
    GifFileType* gif = DGifOpen(&in, ReadMem, &err);
    GifRecordType type;
    bool first = true;
    while (first && DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
      if (type == IMAGE_DESC_RECORD_TYPE) {
        DGifGetImageDesc(gif);
        for (int y = 0; y < p.height; ++y) DGifGetLine(gif, line.data(), p.width);
        benchmark::DoNotOptimize(line.data());
        first = false;
      } else if (type == EXTENSION_RECORD_TYPE) {
        int code;
        GifByteType* ext;
        DGifGetExtension(gif, &code, &ext);
        while (ext) DGifGetExtensionNext(gif, &ext);
      }
    }
    DGifCloseFile(gif, &err);
  }
  state.counters["MP/s"] = benchmark::Counter(double(p.width) * p.height * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(p.file.size());
}

// The range coder alone, as a floor under any decoder of the format: as many decisions
// as the picture's PWC form codes, at the same coded bits per decision (independent bits
// of that entropy), under two models taken in turn. No context, no colour lists, no
// pixels: what is left is the coder's own arithmetic, whose every step waits for the one
// before it.
void CoderAlone(benchmark::State& state, const GifPicture& p) {
  const int bits = p.colours <= 2 ? 1 : p.colours <= 16 ? 4 : 8;
  const kv::pwc::PwcImageInfo info{p.height, p.width, bits, p.colours};
  auto coded = kv::pwc::EncodePwcPixels(info, p.pixels);
  if (!coded.ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  int64_t decisions = 0;
  {
    kv::pwc::SpanByteSource src(*coded);
    NullSink sink;
    auto dec = kv::pwc::PwcRowDecoder::Create(info, src, sink);
    decisions = (*dec)->DecodeAllRows();
  }
  // The chance of a 1 whose entropy is the picture's coded bits per decision.
  const double entropy = std::min(1.0, 8.0 * static_cast<double>(coded->size()) / static_cast<double>(decisions));
  double lo = 0, hi = 0.5;
  for (int i = 0; i < 60; ++i) {
    const double q = (lo + hi) / 2;
    const double h = -q * std::log2(q) - (1 - q) * std::log2(1 - q);
    (h < entropy ? lo : hi) = q;
  }
  const uint32_t one = static_cast<uint32_t>(lo * 4294967296.0);
  std::vector<uint8_t> stream;
  {
    kv::pwc::RangeEncoder enc(stream, kv::pwc::kDefaultThreshold);
    kv::pwc::BitModel m[2];
    uint32_t s = 12345;
    for (int64_t i = 0; i < decisions; ++i) {
      s = s * 1664525u + 1013904223u;
      enc.Code(m[i & 1], s < one);
    }
    enc.Flush();
  }
  for (auto _ : state) {
    kv::pwc::SpanByteSource src(stream);
    kv::pwc::RangeDecoder dec(src, kv::pwc::kDefaultThreshold);
    kv::pwc::BitModel m[2];
    int64_t ones = 0;
    for (int64_t i = 0; i < decisions; ++i) ones += dec.DecodeBit(m[i & 1]);
    benchmark::DoNotOptimize(ones);
  }
  state.counters["decisions/px"] = static_cast<double>(decisions) / (double(p.width) * p.height);
  // (CSV output takes no counter that the first benchmark lacks.)
  state.SetLabel("coded bits per decision " + std::to_string(entropy));
}

void RegisterFiles(const char* folder) {
  static std::vector<GifPicture> pictures;  // the benchmarks refer to them
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".gif") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  pictures.reserve(files.size());
  for (const auto& f : files) {
    GifPicture p;
    if (!ReadGifPicture(f, p)) continue;
    pictures.push_back(std::move(p));
    const GifPicture& ref = pictures.back();
    const std::string name = f.stem().string();
    benchmark::RegisterBenchmark(("BM_PwcFile/" + name).c_str(), [&ref](benchmark::State& s) { PwcOfFile(s, ref); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_GifFile/" + name).c_str(), [&ref](benchmark::State& s) { GifOfFile(s, ref); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_CoderAlone/" + name).c_str(), [&ref](benchmark::State& s) { CoderAlone(s, ref); })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* folder = std::getenv("KV_PWC_GIFS")) RegisterFiles(folder);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
