/*
 * Parses a BMP from the stream's current place: the file header, an OS/2 or Windows information
 * header, the colour map when asked, then each stored row, reordered so rows[0] is the top. The
 * helpers turn any short read into a fatal error, so Read returns only with a complete picture.
 * Sizes are checked against kMaxDimension, kMaxPixels and the data's length before rows are
 * allocated. Offsets are taken from the start place, so a BMP inside a longer stream reads
 * correctly.
 */
#include "BmpReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "BitReader.h"
#include "BmpWriter.h"
#include "MemFile.h"

namespace {

// Marked noreturn, so callers of the Get helpers never see a negative value.
[[noreturn]] void ReadError() { ConvSupport::Fatal("%s: read error", "bmp2gif"); }

int GetByte(MemFile& in) {
  int b = in.GetByte();
  if (b < 0) ReadError();
  return b;
}

std::uint32_t Get16(MemFile& in) {
  long v = in.ReadLe16();
  if (v < 0) ReadError();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t Get32(MemFile& in) {
  long v = in.ReadLe32();
  if (v < 0) ReadError();
  return static_cast<std::uint32_t>(v);
}

const char* ClassName(int type) {
  return type == BmpWriter::kWindows ? "Windows" : type == BmpWriter::kOs2 ? "OS/2" : "???";
}

// The colour map's kind, for a diagnostic line.
const char* ImageKind(const GifColorMap& map) {
  // Any entry whose channels differ makes the map PPM. An all-grey map is PGM when some level lies
  // strictly between 0 and 255, otherwise PBM; an empty map also gives PBM.
  bool grey_levels = false;
  for (int i = 0; i < map.count; ++i) {
    if (map.red[i] != map.green[i] || map.green[i] != map.blue[i]) return "PPM";
    if (map.red[i] != 0 && map.red[i] != 255) grey_levels = true;
  }
  return grey_levels ? "PGM" : "PBM";
}

}  // namespace

BmpInfo BmpReader::Read(MemFile& in, GifColorMap& map, bool read_color_map, Array2D<std::uint8_t>& rows) {
  const std::uint32_t start = in.place();
  BmpInfo info;

  // File header.
  int b0 = GetByte(in);
  int b1 = GetByte(in);
  if (b0 != 'B' || b1 != 'M') ConvSupport::Fatal("%s is not a BMP file", "input");
  Get32(in);  // file length
  Get16(in);
  Get16(in);
  info.pixel_offset = Get32(in);

  // Information header.
  std::uint32_t cb_fix = Get32(in);
  // colors_used stays 0 for OS/2, whose header has no such field, so its colour count comes from
  // the bits per pixel.
  std::uint32_t planes = 0;
  std::uint32_t colors_used = 0;
  std::int64_t height = 0;
  // OS/2 fields are unsigned 16-bit. Windows width and height are signed 32-bit, read through
  // int32_t so that a negative height survives.
  if (cb_fix == BmpWriter::kOs2InfoBytes) {
    info.type = BmpWriter::kOs2;
    info.width = static_cast<long>(Get16(in));
    height = Get16(in);
    planes = Get16(in);
    info.bits = static_cast<int>(Get16(in));
  } else if (cb_fix == BmpWriter::kWindowsInfoBytes) {
    info.type = BmpWriter::kWindows;
    info.width = static_cast<long>(static_cast<std::int32_t>(Get32(in)));
    height = static_cast<std::int32_t>(Get32(in));
    planes = Get16(in);
    info.bits = static_cast<int>(Get16(in));
    std::uint32_t compression = Get32(in);
    Get32(in);  // image size
    Get32(in);
    Get32(in);  // resolutions
    colors_used = Get32(in);
    Get32(in);  // important colours
    if (planes == 1 && compression != 0)
      ConvSupport::Fatal(
          "Input is compressed.  This program doesn't handle compressed images.  Compression type code = %ld",
          static_cast<long>(compression));
  } else {
    ConvSupport::Fatal("%s: unknown cbFix: %ld", "input", static_cast<long>(cb_fix));
  }
  if (planes != 1) ConvSupport::Fatal("%s: don't know how to handle cPlanes = %d", "input", static_cast<int>(planes));
  // An explicit colour count wins, capped at INT32 max. Otherwise 1..8 bits give 2^bits entries (4
  // bits give 16) and 24 bits give none.
  if (colors_used != 0)
    info.colors = colors_used > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(colors_used);
  else if (info.bits >= 1 && info.bits <= 8)
    info.colors = 1 << info.bits;
  else if (info.bits == 24)
    info.colors = 0;
  else
    ConvSupport::Fatal("Unrecognized bits per pixel in BMP file header: %d", info.bits);
  // Needed because a nonzero colour count skips the checks above: a 16-bit BMP announcing 256
  // colours is rejected only here.
  if (info.bits != 24 && (info.bits < 1 || info.bits > 8))
    ConvSupport::Fatal("Unrecognized bits per pixel in BMP file header: %d", info.bits);

  // A negative height is a Windows BMP stored top row first.
  if (height < 0) {
    // The height is negated in 64 bits, so even INT32_MIN turns positive; the size limits below
    // then reject it.
    info.top_down = true;
    height = -height;
  }
  info.height = static_cast<long>(height);
  if (info.width <= 0 || info.height <= 0 || info.width > kMaxDimension || info.height > kMaxDimension)
    ConvSupport::Fatal("BMP size %ldx%ld is not supported", info.width, info.height);
  // Computed in 64 bits, so 65535 × 65535 is compared exactly with the 2^26 cap and rejected.
  const std::uint64_t pixels = static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height);
  if (pixels > kMaxPixels) ConvSupport::Fatal("BMP of %ldx%ld pixels is too large", info.width, info.height);

  ConvSupport::Message("%s BMP, %ldx%ldx%d", ClassName(info.type), info.width, info.height, info.bits);
  ConvSupport::Message("BMP image header says:");
  ConvSupport::Message("  Class of BMP: %s", ClassName(info.type));
  ConvSupport::Message("  Width: %d pixels", static_cast<int>(info.width));
  ConvSupport::Message("  Height: %d pixels", static_cast<int>(info.height));
  ConvSupport::Message("  Byte offset of raster within file: %u", info.pixel_offset);
  ConvSupport::Message("  Bits per pixel in raster: %u", static_cast<unsigned>(info.bits));
  ConvSupport::Message("  Colors in color map: %d", info.colors);

  // A mismatch with offBits is only a warning, because the seek below goes to the stated offset
  // anyway.
  const long entries = info.bits <= 8 ? info.colors : 0;
  const std::uint64_t header_length = BmpWriter::HeaderLength(info.type, info.bits, entries);
  if (info.pixel_offset != header_length)
    ConvSupport::Message("warning: offBits is %u, expected %u", info.pixel_offset,
                         static_cast<unsigned>(header_length));

  // Colour map.
  if (read_color_map) {
    // OS/2 entries take 3 bytes; Windows entries take 4, with the last ignored. Both are stored
    // blue first. At most kMaxEntries are read, and the seek to pixel_offset skips any left over.
    const int entry_bytes = info.type == BmpWriter::kOs2 ? 3 : 4;
    const int n = info.colors < GifColorMap::kMaxEntries ? info.colors : GifColorMap::kMaxEntries;
    std::uint64_t read = 0;
    for (int i = 0; i < n; ++i) {
      map.blue[i] = GetByte(in);
      map.green[i] = GetByte(in);
      map.red[i] = GetByte(in);
      if (entry_bytes == 4) GetByte(in);
      read += static_cast<std::uint64_t>(entry_bytes);
    }
    map.count = n;
    const std::uint64_t expected = BmpWriter::ColorMapLength(info.type, info.bits, entries);
    if (read != expected)
      ConvSupport::Message("warning: %u-byte RGB table, expected %u bytes", static_cast<unsigned>(read),
                           static_cast<unsigned>(expected));
  }

  // The pixels must lie after the headers and inside the data.
  const std::uint64_t here = in.place() - start;
  // here counts the header and colour-map bytes already read, so a smaller offset would point into
  // them.
  if (info.pixel_offset < here)
    ConvSupport::Fatal("BMP pixel offset %u points back into its headers (at %u)", info.pixel_offset,
                       static_cast<unsigned>(here));
  const std::uint64_t row_length = BmpWriter::RowLength(static_cast<std::uint64_t>(info.width), info.bits);
  if (row_length % 4 != 0)
    ConvSupport::Fatal("%s: row had bad number of bytes: %u", "input", static_cast<unsigned>(row_length));
  const std::uint64_t data_end = static_cast<std::uint64_t>(info.pixel_offset) + row_length * info.height;
  // The whole raster is bounds-checked up front: five 32-byte rows need pixel_offset + 160 bytes
  // from start within in.size().
  if (static_cast<std::uint64_t>(start) + data_end > in.size()) ReadError();
  in.Seek(static_cast<long>(start + info.pixel_offset), 0);

  // Rows, bottom row first unless top-down.
  const std::size_t bytes_per_pixel = info.bits == 24 ? 3 : 1;
  rows.Resize(static_cast<std::size_t>(info.width) * bytes_per_pixel, static_cast<std::size_t>(info.height));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(row_length));
  for (long r = 0; r < info.height; ++r) {
    // Stored rows run bottom-up unless top_down is set, so r = 0 fills y = height - 1.
    const long y = info.top_down ? r : info.height - 1 - r;
    if (in.Read(line.data(), 1, line.size()) != line.size())
      ConvSupport::Fatal("%s: couldn't read row %d", "input", static_cast<int>(y));
    std::uint8_t* dst = rows[static_cast<std::size_t>(y)];
    if (info.bits == 24) {
      for (long x = 0; x < info.width; ++x) {
        // BMP stores blue, green, red; the bytes are swapped into red, green, blue.
        dst[3 * x] = line[3 * x + 2];
        dst[3 * x + 1] = line[3 * x + 1];
        dst[3 * x + 2] = line[3 * x];
      }
    } else if (info.bits == 8) {
      std::copy(line.begin(), line.begin() + info.width, dst);
    } else if (8 % info.bits == 0) {
      // 1, 2 or 4 bits: several pixels a byte, the leftmost in the high bits.
      const int per_byte = 8 / info.bits;
      const unsigned mask = (1u << info.bits) - 1;
      for (long x = 0; x < info.width; ++x) {
        // 4 bits, x = 3: byte 1, shift 8 - 4 × 2 = 0, the low nibble. 2 bits, x = 1: byte 0, shift
        // 8 - 2 × 2 = 4.
        const int shift = 8 - info.bits * (1 + static_cast<int>(x % per_byte));
        dst[x] = static_cast<std::uint8_t>((line[static_cast<std::size_t>(x / per_byte)] >> shift) & mask);
      }
    } else {
      // Bit counts that do not divide 8 (3, 5, 6 or 7) run across byte boundaries, so the row is
      // read through a BitReader.
      MemFile row_file(line.data(), static_cast<std::uint32_t>(line.size()));
      BitReader bits(row_file);
      for (long x = 0; x < info.width; ++x) dst[x] = static_cast<std::uint8_t>(bits.Read(info.bits));
    }
  }
  // Counted from start, this covers the headers, any skipped gap and the raster; a difference from
  // the expected length only warns.
  const std::uint64_t read_total = in.place() - start;
  if (read_total != BmpWriter::FileLength(info.type, static_cast<std::uint64_t>(info.width),
                                          static_cast<std::uint64_t>(info.height), info.bits, entries))
    ConvSupport::Message("warning: read %u bytes, expected to read %u bytes", static_cast<unsigned>(read_total),
                         static_cast<unsigned>(data_end));
  // map is examined whether or not it was just read, so a map kept from an earlier frame decides
  // the kind.
  ConvSupport::Message("WRITING %s IMAGE", ImageKind(map));
  return info;
}
