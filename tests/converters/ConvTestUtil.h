#pragma once
// Images, frames and independent decoders for the converter tests.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KvClient/converters/BmpWriter.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterBmp2Gif.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "KvClient/converters/GifExtensionList.h"
#include "KvClient/converters/MemFile.h"

namespace convtest {

using Bytes = std::vector<std::uint8_t>;

// An image of colour indices (top row first) with its colour map.
struct IndexedImage {
  int width = 0;
  int height = 0;
  GifColorMap map;
  Bytes pixels;

  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  Bytes Rgb() const {
    Bytes rgb;
    for (std::uint8_t p : pixels) {
      rgb.push_back(static_cast<std::uint8_t>(map.red[p]));
      rgb.push_back(static_cast<std::uint8_t>(map.green[p]));
      rgb.push_back(static_cast<std::uint8_t>(map.blue[p]));
    }
    return rgb;
  }
};

// A deterministic image of the given colour count; noise when seed is not 0.
inline IndexedImage MakeImage(int width, int height, int colors, unsigned seed = 0) {
  IndexedImage im;
  im.width = width;
  im.height = height;
  im.map.count = colors;
  for (int i = 0; i < colors; ++i) {
    im.map.red[i] = (i * 37 + 11) & 0xFF;
    im.map.green[i] = (i * 91 + 5) & 0xFF;
    im.map.blue[i] = (255 - i * 13) & 0xFF;
  }
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      im.pixels.push_back(static_cast<std::uint8_t>(seed ? rng() % colors : (x + 3 * y + x * y / 5) % colors));
  return im;
}

inline Array2D<std::uint8_t> Rows(const IndexedImage& im) {
  Array2D<std::uint8_t> rows(static_cast<std::size_t>(im.width), static_cast<std::size_t>(im.height));
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) rows[static_cast<std::size_t>(y)][x] = im.at(x, y);
  return rows;
}

inline Bytes MakeBmp(const IndexedImage& im, int type, int bits) {
  Bytes out(static_cast<std::size_t>(im.width) * im.height * 4 + 4096);
  MemFile f(out.data(), static_cast<std::uint32_t>(out.size()));
  if (bits == 24) {
    Array2D<std::uint8_t> rgb(static_cast<std::size_t>(im.width) * 3, static_cast<std::size_t>(im.height));
    const Bytes src = im.Rgb();
    std::copy(src.begin(), src.end(), rgb[0]);
    BmpWriter::Write(f, type, bits, im.map, rgb, im.width, im.height);
  } else {
    BmpWriter::Write(f, type, bits, im.map, Rows(im), im.width, im.height);
  }
  out.resize(f.place());
  return out;
}

// A frame as the PWC reader leaves it: record section, then the BMP.
inline Bytes MakeFrame(const GifExtensionList& list, const Bytes& bmp) {
  Bytes out(list.SectionLength() + bmp.size());
  MemFile f(out.data(), static_cast<std::uint32_t>(out.size()));
  EXPECT_TRUE(list.WriteSection(f));
  EXPECT_EQ(f.Write(bmp.data(), 1, bmp.size()), bmp.size());
  return out;
}

inline Bytes Placement(int left, int top, int width, int height) {
  return {0, static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(left >> 8), static_cast<std::uint8_t>(top),
          static_cast<std::uint8_t>(top >> 8), static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), 0};
}

// A stream record over the whole of `in` with the whole of `out` as its room.
inline ConvStream StreamOver(Bytes& in, Bytes& out) {
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<std::uint32_t>(out.size());
  return s;
}

// Runs one stage on a frame; returns the code and appends the output.
inline int RunStage(ConverterBmp2Gif& conv, bool first, Bytes frame, Bytes& out, std::uint32_t room = 0) {
  if (room == 0) room = static_cast<std::uint32_t>(frame.size() * 16 + 4096);
  Bytes buf(room + 1);
  ConvStream s;
  s.next_in = frame.data();
  s.avail_in = static_cast<std::uint32_t>(frame.size());
  s.next_out = buf.data();
  s.avail_out = room;
  int code = first ? conv.Run(&s) : conv.RunFurther(&s);
  if (code == 0) out.insert(out.end(), buf.begin(), buf.begin() + s.total_out);
  return code;
}

// giflib's view of a GIF.
struct GifFrame {
  int left, top, width, height;
  Bytes indices;
};
struct GifFile {
  bool ok = false;
  std::string version;
  int width = 0, height = 0;
  int color_count = 0;
  Bytes palette;  // rgb
  std::vector<GifFrame> frames;
  std::vector<std::vector<std::pair<int, Bytes>>> extensions;  // per frame: function, joined data
};

inline GifFile DecodeWithGiflib(const Bytes& gif) {
  struct Reader {
    const Bytes* data;
    std::size_t pos;
  } reader{&gif, 0};
  auto input = [](GifFileType* g, GifByteType* buf, int n) -> int {
    auto* r = static_cast<Reader*>(g->UserData);
    std::size_t left = r->data->size() - r->pos;
    std::size_t take = static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
    std::copy(r->data->begin() + static_cast<long>(r->pos), r->data->begin() + static_cast<long>(r->pos + take), buf);
    r->pos += take;
    return static_cast<int>(take);
  };
  GifFile result;
  int err = 0;
  GifFileType* g = DGifOpen(&reader, input, &err);
  if (!g) return result;
  if (DGifSlurp(g) == GIF_OK) {
    result.ok = true;
    result.version = gif.size() >= 6 ? std::string(gif.begin(), gif.begin() + 6) : "";
    result.width = g->SWidth;
    result.height = g->SHeight;
    if (g->SColorMap) {
      result.color_count = g->SColorMap->ColorCount;
      for (int i = 0; i < g->SColorMap->ColorCount; ++i) {
        result.palette.push_back(g->SColorMap->Colors[i].Red);
        result.palette.push_back(g->SColorMap->Colors[i].Green);
        result.palette.push_back(g->SColorMap->Colors[i].Blue);
      }
    }
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& si = g->SavedImages[i];
      GifFrame f{si.ImageDesc.Left, si.ImageDesc.Top, si.ImageDesc.Width, si.ImageDesc.Height, {}};
      f.indices.assign(si.RasterBits, si.RasterBits + static_cast<long>(f.width) * f.height);
      result.frames.push_back(std::move(f));
      std::vector<std::pair<int, Bytes>> ext;
      for (int e = 0; e < si.ExtensionBlockCount; ++e) {
        const ExtensionBlock& b = si.ExtensionBlocks[e];
        ext.emplace_back(b.Function, Bytes(b.Bytes, b.Bytes + b.ByteCount));
      }
      result.extensions.push_back(std::move(ext));
    }
  }
  DGifCloseFile(g, &err);
  return result;
}

// One read of the whole file: the tests read decodes of tens of megabytes.
inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  Bytes b;
  if (!in) return b;
  b.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bool HasProgram(const char* path) { return access(path, X_OK) == 0; }

inline bool HasPil() {
  return HasProgram("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

// Runs a command line through the shell; returns its exit status and standard output.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Samples of a binary PGM/PPM after its header; samples of more than 8 bits (two
// bytes, as opj_decompress writes them) become 8-bit ones by the converter's rule:
// shifted down with rounding, clamped.
struct Pnm {
  int width = 0, height = 0, components = 0;
  Bytes samples;
};
inline bool ParsePnm(const Bytes& b, Pnm& out) {
  // Header fields: magic, width, height, maxval; '#' comments (opj_decompress
  // writes one) run to the end of their line.
  std::size_t at = 0;
  auto next_field = [&](std::string& field) {
    field.clear();
    while (at < b.size()) {
      if (b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
      } else if (std::isspace(b[at])) {
        ++at;
      } else {
        break;
      }
    }
    while (at < b.size() && !std::isspace(b[at]) && field.size() < 16) field.push_back(static_cast<char>(b[at++]));
    return !field.empty();
  };
  std::string magic, w, h, maxval;
  if (!next_field(magic) || !next_field(w) || !next_field(h) || !next_field(maxval)) return false;
  if (magic != "P5" && magic != "P6") return false;
  out.width = std::atoi(w.c_str());
  out.height = std::atoi(h.c_str());
  out.components = magic == "P6" ? 3 : 1;
  const std::size_t count = static_cast<std::size_t>(out.width) * out.height * out.components;
  const int max = std::atoi(maxval.c_str());
  if (max > 255) {
    if (max > 65535 || b.size() - at - 1 != 2 * count) return false;
    const int shift = std::bit_width(static_cast<unsigned>(max)) - 8;
    out.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int v = b[at + 1 + 2 * i] << 8 | b[at + 2 + 2 * i];
      out.samples[i] = static_cast<std::uint8_t>(std::min(255, (v + (1 << (shift - 1))) >> shift));
    }
    return true;
  }
  out.samples.assign(b.begin() + static_cast<std::ptrdiff_t>(at) + 1, b.end());
  return out.samples.size() == count;
}

// The JPEG 2000 converter's 8-bit image of a code-stream (before its JPEG), through
// the engine's create function: the converter's result code.
inline int DecodeJ2kWithConverter(const Bytes& stream, ConverterJ2k2Jpeg::Image& image) {
  ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, nullptr);
  if (!converter) return -1;
  Bytes in = stream;
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  const int code = converter->Decode(s, image);
  freeConverterJ2k2Jpeg(converter);
  return code;
}

// The kvconvert program of this build.
inline std::string KvconvertTool() { return std::string(KV_BINARY_DIR) + "/bin/kvconvert"; }

inline std::string Peer() { return std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/converters/imgpeer.py"; }

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// PIL's reading of an image file: width, height and RGB bytes.
struct PeerImage {
  int width = 0, height = 0;
  Bytes rgb;
};
inline PeerImage ReadWithPil(const std::filesystem::path& p) {
  std::string out;
  PeerImage im;
  if (RunCommand(Peer() + " read '" + p.string() + "'", &out) != 0) return im;
  std::istringstream ss(out);
  std::string hex;
  ss >> im.width >> im.height >> hex;
  im.rgb = FromHex(hex);
  return im;
}

// PIL's frames of a GIF: position of each frame and the whole canvas after it.
struct PeerFrame {
  int left, top, width, height;
  Bytes canvas;
};
inline std::vector<PeerFrame> GifFramesWithPil(const std::filesystem::path& p) {
  std::string out;
  std::vector<PeerFrame> frames;
  if (RunCommand(Peer() + " gif-frames '" + p.string() + "'", &out) != 0) return frames;
  std::istringstream ss(out);
  PeerFrame f;
  std::string hex;
  while (ss >> f.left >> f.top >> f.width >> f.height >> hex) {
    f.canvas = FromHex(hex);
    frames.push_back(f);
  }
  return frames;
}

// A P6 file of the image's colours, for peers to convert.
inline void WritePpm(const std::filesystem::path& p, const IndexedImage& im) {
  std::string head = "P6\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  Bytes rgb = im.Rgb();
  b.insert(b.end(), rgb.begin(), rgb.end());
  WriteFile(p, b);
}

}  // namespace convtest
