// pwcenc: encodes a GIF (every frame, with the records the GIF path needs) or a
// palette BMP into a PWC stream, as the accelerator service sends it.
//
//   pwcenc [options] <input.gif|input.bmp> <output.pwc>
//     --single        only the first frame
//     --old           older stream variant: rows as one zlib stream
//     --movie         movie bitmap: top row first, no colour-count byte
//     --no-palette    frames carry no palette (only a colour count)
//     --mode N        model flags (0..7), --threshold T (1..255)
#include <gif_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace {

using kv::pwc::PwcFrameHead;
using kv::pwc::PwcRecord;

// Inputs above this size are refused, but only after the whole file has been read into memory.
constexpr size_t kMaxInputBytes = 64u << 20;
constexpr uint8_t kLabelGif87 = 0;
constexpr uint8_t kLabelGif89 = 1;
constexpr uint8_t kLabelWorkBuffer = 3;
constexpr uint8_t kLabelPlacement = 44;
// Largest data a record may carry. An extension whose sub-blocks plus their length bytes exceed it
// is dropped with a warning rather than split.
constexpr size_t kRecordDataMax = 255;

// Colours compare by value, so a frame's own table entry can be looked up in the stream palette
// with std::find.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A frame and its place on the logical screen. After ReadGif the first frame always sits at 0,0
// and covers the whole screen.
struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // top row first, indices into the stream palette
  std::vector<PwcRecord> records;
};

// gif89 is set only when at least one extension was kept as a record. It chooses which version
// record the first frame carries.
struct Picture {
  std::vector<Rgb> palette;
  std::vector<Frame> frames;
  bool gif89 = false;
};

struct Options {
  bool single = false, old = false, movie = false, noPalette = false;
  kv::pwc::PwcEncodeOptions enc;
};

// Prints the reason and exits with status 1, so the readers and the encoder never hand back a
// partial result.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pwcenc: %s\n", what.c_str());
  std::exit(1);
}

// A null map gives an empty vector, which the callers read as "no colour table".
std::vector<Rgb> MapOf(const ColorMapObject* map) {
  std::vector<Rgb> out;
  if (!map) return out;
  for (int i = 0; i < map->ColorCount; ++i)
    out.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  return out;
}

// An extension as a record: its sub-blocks with their length bytes, no final 0.
void AddExtensions(const ExtensionBlock* blocks, int count, std::vector<PwcRecord>& out, bool& any) {
  // Continuation blocks are taken in by the inner loop of the block they follow, so one met here
  // on its own is skipped.
  for (int i = 0; i < count; ++i) {
    if (blocks[i].Function == CONTINUE_EXT_FUNC_CODE) continue;
    PwcRecord rec;
    rec.label = static_cast<uint8_t>(blocks[i].Function);
    // Gathers the starting block and each continuation block after it. For example, blocks of 4
    // and 2 bytes give 04 b b b b 02 b b, which is 8 bytes of data.
    for (int j = i; j < count; ++j) {
      if (j > i && blocks[j].Function != CONTINUE_EXT_FUNC_CODE) break;
      rec.data.push_back(static_cast<uint8_t>(blocks[j].ByteCount));
      rec.data.insert(rec.data.end(), blocks[j].Bytes, blocks[j].Bytes + blocks[j].ByteCount);
    }
    if (rec.data.size() > kRecordDataMax) {
      std::fprintf(stderr, "pwcenc: extension 0x%02X of %zu bytes left out\n", rec.label, rec.data.size());
      continue;
    }
    // An extension whose label equals one of the encoder's own control labels (0 to 3, or 44) is
    // dropped silently so it cannot be mistaken for one.
    if (rec.label <= kLabelWorkBuffer || rec.label == kLabelPlacement) continue;  // would read as control records
    out.push_back(std::move(rec));
    any = true;
  }
}

Picture ReadGif(const std::string& path) {
  int err = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
  if (!gif) Die(std::string("cannot open GIF: ") + GifErrorString(err));
  if (DGifSlurp(gif) != GIF_OK) Die(std::string("cannot read GIF: ") + GifErrorString(gif->Error));
  Picture pic;
  pic.palette = MapOf(gif->SColorMap);
  // Without a global table, the first image's local table becomes the stream palette.
  if (pic.palette.empty() && gif->ImageCount > 0) pic.palette = MapOf(gif->SavedImages[0].ImageDesc.ColorMap);
  if (pic.palette.empty()) Die("GIF without a colour table");
  bool anyExt = false;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& img = gif->SavedImages[i];
    Frame f;
    f.left = img.ImageDesc.Left;
    f.top = img.ImageDesc.Top;
    f.width = img.ImageDesc.Width;
    f.height = img.ImageDesc.Height;
    if (f.width < 1 || f.height < 1) Die("empty GIF frame");
    const std::vector<Rgb> local = MapOf(img.ImageDesc.ColorMap);
    // Indices of the frame's own table, moved into the stream's palette.
    std::vector<int> remap(256, -1);
    // A colour of the frame's own table that the stream's palette lacks joins it
    // while there is room.
    std::vector<bool> used(256, false);
    // Marks which local indices the frame's pixels use, so only those colours can be appended to
    // the stream palette.
    for (int p = 0; p < f.width * f.height; ++p) used[img.RasterBits[p]] = true;
    for (size_t c = 0; c < 256; ++c) {
      // A frame with no local table indexes the stream palette directly. Indices past the
      // palette's end stay at -1.
      if (local.empty()) {
        remap[c] = c < pic.palette.size() ? static_cast<int>(c) : -1;
      } else if (c < local.size()) {
        auto it = std::find(pic.palette.begin(), pic.palette.end(), local[c]);
        // A missing colour joins the palette only if a pixel uses it and there are fewer than 256
        // entries. Otherwise it stays -1, as do indices beyond the local table, and the pixel loop
        // below ends the run on it.
        if (it == pic.palette.end() && used[c] && pic.palette.size() < 256) {
          pic.palette.push_back(local[c]);
          it = pic.palette.end() - 1;
        }
        remap[c] = it == pic.palette.end() ? -1 : static_cast<int>(it - pic.palette.begin());
      }
    }
    f.pixels.resize(static_cast<size_t>(f.width) * f.height);
    for (size_t p = 0; p < f.pixels.size(); ++p) {
      const int v = remap[img.RasterBits[p]];
      if (v < 0) Die("frame " + std::to_string(i) + " uses a colour outside the stream's palette");
      f.pixels[p] = static_cast<uint8_t>(v);
    }
    AddExtensions(img.ExtensionBlocks, img.ExtensionBlockCount, f.records, anyExt);
    // A first image that is offset or smaller than the screen is pasted onto a background-coloured
    // canvas of screen size. Later frames keep their own rectangle and are placed by a record
    // instead.
    if (i == 0 && (f.left != 0 || f.top != 0 || f.width != gif->SWidth || f.height != gif->SHeight)) {
      // The first image sets the screen: put it on a canvas of the background colour.
      Frame canvas = f;
      canvas.left = canvas.top = 0;
      canvas.width = gif->SWidth;
      canvas.height = gif->SHeight;
      // The background index falls back to 0 when it lies beyond the palette.
      const uint8_t bg = static_cast<uint8_t>(gif->SBackGroundColor < static_cast<int>(pic.palette.size())
                                                  ? gif->SBackGroundColor
                                                  : 0);
      canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height, bg);
      // Pixels that fall off the screen are clipped. For example, a 10-wide image at left 95 on a
      // 100-wide screen keeps only its first 5 columns.
      for (int y = 0; y < f.height && f.top + y < canvas.height; ++y)
        for (int x = 0; x < f.width && f.left + x < canvas.width; ++x)
          canvas.pixels[static_cast<size_t>(f.top + y) * canvas.width + f.left + x] =
              f.pixels[static_cast<size_t>(y) * f.width + x];
      // The canvas was copied from f, so it keeps the first image's extension records.
      f = std::move(canvas);
    }
    pic.frames.push_back(std::move(f));
  }
  pic.gif89 = anyExt;
  DGifCloseFile(gif, &err);
  if (pic.frames.empty()) Die("GIF without images");
  return pic;
}

// Reads n bytes little-endian starting at at. b.at throws std::out_of_range for offsets past the
// end.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

// Uncompressed BMP of 1, 4 or 8 bits with a colour table (Windows or OS/2 header).
Picture ReadBmp(const std::vector<uint8_t>& b) {
  // 26 bytes cover the file header and the fields read from a 12-byte core header.
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') Die("not a BMP file");
  const uint32_t offBits = Le(b, 10, 4);
  const uint32_t info = Le(b, 14, 4);
  int64_t width, height;
  int bits, entrySize;
  uint32_t used = 0;
  // A 12-byte core header has a 16-bit width and height, three-byte colour entries and no
  // compression field.
  if (info == 12) {
    width = Le(b, 18, 2);
    height = static_cast<int16_t>(Le(b, 20, 2));
    bits = static_cast<int>(Le(b, 24, 2));
    entrySize = 3;
  } else if (info >= 40 && b.size() >= 54) {
    width = static_cast<int32_t>(Le(b, 18, 4));
    height = static_cast<int32_t>(Le(b, 22, 4));
    bits = static_cast<int>(Le(b, 28, 2));
    if (Le(b, 30, 4) != 0) Die("compressed BMP");
    used = Le(b, 46, 4);
    entrySize = 4;
  } else {
    Die("unknown BMP header");
  }
  if (bits != 1 && bits != 4 && bits != 8) Die("BMP is not a palette image of 1, 4 or 8 bits");
  // A positive height means the rows are stored bottom row first, a negative one top row first.
  // Its magnitude is the height either way.
  const bool bottomUp = height > 0;
  height = height < 0 ? -height : height;
  if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) Die("BMP size out of range");
  // A used count of 0 means the full 2^bits table. For example, 4 bits with 0 gives 16 entries,
  // and a count of 300 is cut to 256.
  const uint32_t entries = used ? std::min<uint32_t>(used, 256) : 1u << bits;
  Picture pic;
  // The colour table follows the info header directly. Its entries are stored blue, green, red, so
  // they are swapped into Rgb here.
  const size_t mapAt = 14 + info;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = mapAt + i * entrySize;
    if (at + 3 > b.size()) Die("BMP colour table cut short");
    pic.palette.push_back({b[at + 2], b[at + 1], b[at]});
  }
  const uint64_t rowBytes = kv::pwc::BmpRowBytes(static_cast<uint64_t>(width), bits);
  if (offBits + rowBytes * static_cast<uint64_t>(height) > b.size()) Die("BMP rows cut short");
  Frame f;
  f.width = static_cast<int>(width);
  f.height = static_cast<int>(height);
  f.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < f.height; ++y) {
    // y counts output rows, which are always top row first. Only the source row is flipped for
    // bottom-up files.
    const size_t row = offBits + (bottomUp ? f.height - 1 - y : y) * rowBytes;
    for (int x = 0; x < f.width; ++x) {
      uint8_t v;
      if (bits == 8)
        v = b[row + x];
      else if (bits == 4)
        v = (b[row + x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F;
      else
        v = (b[row + x / 8] >> (7 - (x & 7))) & 1;
      if (v >= pic.palette.size()) Die("BMP pixel outside its colour table");
      f.pixels[static_cast<size_t>(y) * f.width + x] = v;
    }
  }
  pic.frames.push_back(std::move(f));
  return pic;
}

// Depth from palette size: 1 or 2 colours give 1 bit, 3 to 16 give 4, and more give 8. There is no
// 2-bit depth.
int DepthFor(size_t entries) { return entries <= 2 ? 1 : entries <= 16 ? 4 : 8; }

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> Encode(const Picture& pic, const Options& opt) {
  const int bits = DepthFor(pic.palette.size());
  // --single encodes only the first frame even when the GIF holds more.
  const size_t frames = opt.single ? 1 : pic.frames.size();
  // Work room a later frame needs in the converter: records, BMP headers,
  // colour map and rows.
  uint64_t need = 0;
  // need is the largest per-frame sum over the frames that are encoded. When written into the
  // record it is capped at 32 bits.
  for (size_t i = 0; i < frames; ++i) {
    const Frame& f = pic.frames[i];
    // A fixed overhead per frame; each kept extension adds its data plus three bytes.
    uint64_t records = 4 + 3 + 9 + 3 + 5;
    for (const PwcRecord& r : f.records) records += 3 + r.data.size();
    need = std::max(need, records + 54 + 4 * pic.palette.size() +
                              kv::pwc::BmpRowBytes(static_cast<uint64_t>(f.width), bits) * f.height);
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < frames; ++i) {
    const Frame& f = pic.frames[i];
    PwcFrameHead head;
    head.magic = opt.old ? kv::pwc::kPwcOldMagic : kv::pwc::kPwcMagic;
    head.rows = f.height;
    head.width = f.width;
    head.bits = bits;
    head.flags = opt.noPalette ? 0 : kv::pwc::kPwcFlagPalette;
    // The first frame carries the version record. Only when more than one frame is encoded does it
    // also carry the work-buffer record: a 0 byte, then the size as 4 little-endian bytes.
    if (i == 0) {
      head.records.push_back({pic.gif89 ? kLabelGif89 : kLabelGif87, {}});
      if (frames > 1) {
        PwcRecord work{kLabelWorkBuffer, {0}};
        Put32(work.data, static_cast<uint32_t>(std::min<uint64_t>(need, 0xFFFFFFFFu)));
        head.records.push_back(work);
      }
    } else {
      // Each later frame carries a placement record: 0x2C, then left, top, width and height as
      // 16-bit little-endian values, 9 bytes in all.
      PwcRecord place{kLabelPlacement, {0x2C}};
      for (int v : {f.left, f.top, f.width, f.height}) {
        place.data.push_back(static_cast<uint8_t>(v));
        place.data.push_back(static_cast<uint8_t>(v >> 8));
      }
      head.records.push_back(place);
    }
    // The frame's own extensions come after the control records.
    head.records.insert(head.records.end(), f.records.begin(), f.records.end());
    // Every frame is handed the whole stream palette in blue, green, red order, together with its
    // colour count.
    for (const Rgb& c : pic.palette) head.paletteBgr.push_back({c.b, c.g, c.r});
    head.declaredColours = static_cast<int>(pic.palette.size());
    // --movie passes false here, which the usage ties to leaving out the colour-count byte.
    const std::vector<uint8_t> headBytes = kv::pwc::WritePwcFrameHead(head, !opt.movie);
    out.insert(out.end(), headBytes.begin(), headBytes.end());
    // Rows in coding order: bottom row first for the GIF path, top row first for movies.
    std::vector<uint8_t> ordered;
    ordered.reserve(f.pixels.size());
    for (int y = 0; y < f.height; ++y) {
      // Movies code the top row first; the GIF path starts from the bottom row.
      const int src = opt.movie ? y : f.height - 1 - y;
      ordered.insert(ordered.end(), f.pixels.begin() + static_cast<ptrdiff_t>(src) * f.width,
                     f.pixels.begin() + static_cast<ptrdiff_t>(src + 1) * f.width);
    }
    // --old packs each row to its BMP row size with zero padding and deflates the whole frame at
    // level 9 as one zlib stream.
    if (opt.old) {
      const uint64_t rowBytes = kv::pwc::BmpRowBytes(static_cast<uint64_t>(f.width), bits);
      std::vector<uint8_t> rows(rowBytes * f.height, 0);
      for (int y = 0; y < f.height; ++y)
        kv::pwc::PackRow(std::span<const uint8_t>(ordered).subspan(static_cast<size_t>(y) * f.width, f.width),
                         bits, std::span<uint8_t>(rows).subspan(y * rowBytes, kv::pwc::PackedRowBytes(f.width, bits)));
      // compressBound gives a buffer that deflate cannot overrun. compress2 then shrinks len to
      // the number of bytes it wrote.
      uLongf len = compressBound(rows.size());
      std::vector<uint8_t> z(len);
      if (compress2(z.data(), &len, rows.data(), rows.size(), 9) != Z_OK) Die("deflate failed");
      out.insert(out.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(len));
    } else {
      // Otherwise the row codec gets one byte per pixel in coding order, with the mode and
      // threshold from the options.
      const kv::pwc::PwcImageInfo info{f.height, f.width, bits, static_cast<int>(pic.palette.size())};
      auto coded = kv::pwc::EncodePwcPixels(info, ordered, opt.enc);
      if (!coded.ok()) Die("frame " + std::to_string(i) + ": " + coded.error().message());
      out.insert(out.end(), coded->begin(), coded->end());
    }
  }
  return out;
}

// Accepts only a whole decimal number within lo..hi. Empty text or trailing characters end the
// run.
int ParseInt(const char* s, int lo, int hi, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) Die(std::string("bad ") + what);
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--single") opt.single = true;
    else if (a == "--old") opt.old = true;
    else if (a == "--movie") opt.movie = true;
    else if (a == "--no-palette") opt.noPalette = true;
    else if (a == "--mode" && i + 1 < argc) opt.enc.mode = static_cast<uint8_t>(ParseInt(argv[++i], 0, 7, "mode"));
    else if (a == "--threshold" && i + 1 < argc) opt.enc.threshold = ParseInt(argv[++i], 1, 255, "threshold");
    else if (!a.empty() && a[0] == '-') Die("unknown option " + a);
    else files.push_back(a);
  }
  // A wrong number of file arguments also exits with status 1, the same as every other failure.
  if (files.size() != 2) {
    std::fprintf(stderr, "usage: pwcenc [--single] [--old] [--movie] [--no-palette] [--mode N] [--threshold T] "
                         "<input.gif|input.bmp> <output.pwc>\n");
    return 1;
  }
  std::ifstream in(files[0], std::ios::binary);
  if (!in) Die("cannot open " + files[0]);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxInputBytes) Die("input too large");
  // The format is chosen by content: anything not starting with "GIF" is parsed as a BMP. ReadGif
  // opens the file again by its name.
  const bool isGif = bytes.size() >= 3 && std::memcmp(bytes.data(), "GIF", 3) == 0;
  const Picture pic = isGif ? ReadGif(files[0]) : ReadBmp(bytes);
  const std::vector<uint8_t> out = Encode(pic, opt);
  std::ofstream os(files[1], std::ios::binary | std::ios::trunc);
  os.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // The output is truncated on open, so a failed write can leave a partial file behind the error.
  if (!os) Die("cannot write " + files[1]);
  return 0;
}
