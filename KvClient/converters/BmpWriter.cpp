/*
 * Writes an uncompressed BMP into a MemFile. The Length functions compute sizes in 64 bits, and
 * Write checks that the total fits the header's 32-bit size field before writing anything. It then
 * emits the file header, the Windows or OS/2 info header, the colour table for 8 bits or fewer,
 * and the pixel rows from the bottom row up, each padded to a multiple of 4 bytes. Every write
 * goes through Check, so any short write ends the run with a ConvFatalError.
 */
#include "BmpWriter.h"

#include <vector>

#include "MemFile.h"

namespace {
// Turns a failed write into a fatal error, which throws, so no caller goes on after one.
void Check(bool ok) {
  if (!ok) ConvSupport::Fatal("%s: write error", "stdout");
}
}  // namespace

std::uint64_t BmpWriter::ColorMapLength(int type, int bits, long entries) {
  if (bits == 0) ConvSupport::Fatal("%s: internal error!", "BMPlencolormap");
  if (bits > 8) return 0;
  // Example: Windows at 8 bits with entries -1 gives 256 entries of 4 bytes, 1024 bytes, so
  // HeaderLength is 14 + 40 + 1024 = 1078.
  std::uint64_t n = entries < 0 ? (std::uint64_t{1} << bits) : static_cast<std::uint64_t>(entries);
  return n * (type == kOs2 ? 3 : 4);
}

std::uint64_t BmpWriter::HeaderLength(int type, int bits, long entries) {
  return kFileHeaderBytes + (type == kOs2 ? kOs2InfoBytes : kWindowsInfoBytes) + ColorMapLength(type, bits, entries);
}

std::uint64_t BmpWriter::RowLength(std::uint64_t width, int bits) {
  if (bits <= 0 || width > (UINT64_MAX >> 8)) ConvSupport::Fatal("%s: internal error!", "BMPlenline");
  // Rounds the row's bits up to whole 32-bit words: width 5 at 4 bits is 20 bits, (20 + 31) / 32 =
  // 1 word, 4 bytes.
  return (width * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
}

std::uint64_t BmpWriter::FileLength(int type, std::uint64_t width, std::uint64_t rows, int bits, long entries) {
  return HeaderLength(type, bits, entries) + rows * RowLength(width, bits);
}

void BmpWriter::WriteFileHeader(MemFile& out, std::uint32_t file_length, std::uint32_t pixel_offset) {
  Check(out.PutByte('B') >= 0 && out.PutByte('M') >= 0);
  Check(out.WriteLe32(file_length));
  Check(out.WriteLe16(0) && out.WriteLe16(0));
  Check(out.WriteLe32(pixel_offset));
}

void BmpWriter::WriteInfoHeaderWindows(MemFile& out, long width, long height, int bits, long colors_used) {
  Check(out.WriteLe32(kWindowsInfoBytes));
  Check(out.WriteLe32(static_cast<std::uint32_t>(width)) && out.WriteLe32(static_cast<std::uint32_t>(height)));
  Check(out.WriteLe16(1) && out.WriteLe16(static_cast<std::uint32_t>(bits)));
  Check(out.WriteLe32(0) && out.WriteLe32(0));  // compression, image size
  Check(out.WriteLe32(0) && out.WriteLe32(0));  // resolutions
  Check(out.WriteLe32(static_cast<std::uint32_t>(colors_used)) && out.WriteLe32(0));
}

void BmpWriter::WriteInfoHeaderOs2(MemFile& out, long width, long height, int bits) {
  Check(out.WriteLe32(kOs2InfoBytes));
  Check(out.WriteLe16(static_cast<std::uint32_t>(width)) && out.WriteLe16(static_cast<std::uint32_t>(height)));
  Check(out.WriteLe16(1) && out.WriteLe16(static_cast<std::uint32_t>(bits)));
}

void BmpWriter::WriteColorMap(MemFile& out, int type, const GifColorMap& map) {
  for (int i = 0; i < map.count && i < GifColorMap::kMaxEntries; ++i) {
    Check(out.PutByte(map.blue[i]) >= 0 && out.PutByte(map.green[i]) >= 0 && out.PutByte(map.red[i]) >= 0);
    if (type != kOs2) Check(out.PutByte(0) >= 0);
  }
}

void BmpWriter::Write(MemFile& out, int type, int bits, const GifColorMap& map, const Array2D<std::uint8_t>& rows,
                      long width, long height) {
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24)
    ConvSupport::Fatal("%s: internal error!", "BMPwrite");
  // OS/2 readers take the whole 2^bits table.
  long entries = bits > 8 ? 0 : type == kOs2 ? (1L << bits) : map.count;
  std::uint64_t header = HeaderLength(type, bits, entries);
  std::uint64_t row_length = RowLength(static_cast<std::uint64_t>(width), bits);
  std::uint64_t file = header + row_length * static_cast<std::uint64_t>(height);
  // The file header stores the size in 32 bits, so a larger file is refused before any byte is
  // written.
  if (file > UINT32_MAX) ConvSupport::Fatal("BMP of %ldx%ld is too large", width, height);
  WriteFileHeader(out, static_cast<std::uint32_t>(file), static_cast<std::uint32_t>(header));
  if (type == kOs2)
    WriteInfoHeaderOs2(out, width, height, bits);
  else
    WriteInfoHeaderWindows(out, width, height, bits, entries);
  if (bits <= 8) {
    GifColorMap table = map;
    // For OS/2 the table is padded with black entries up to 2^bits, and count becomes the declared
    // number. WriteColorMap then writes the entries HeaderLength counted, up to kMaxEntries.
    for (int i = table.count; i < entries && i < GifColorMap::kMaxEntries; ++i) table.red[i] = table.green[i] = table.blue[i] = 0;
    table.count = static_cast<int>(entries);
    WriteColorMap(out, type, table);
  }
  std::vector<std::uint8_t> line(row_length);
  // A positive height in the info header means bottom-up storage, so rows given top row first are
  // written from the last to the first.
  for (long y = height - 1; y >= 0; --y) {
    // Cleared for every row, because index pixels are ORed in and the padding bytes at the row's
    // end must be zero.
    std::fill(line.begin(), line.end(), 0);
    const std::uint8_t* src = rows[static_cast<std::size_t>(y)];
    if (bits == 24) {
      for (long x = 0; x < width; ++x) {
        // Source pixels are red-green-blue, and BMP stores them blue-green-red.
        line[3 * x] = src[3 * x + 2];
        line[3 * x + 1] = src[3 * x + 1];
        line[3 * x + 2] = src[3 * x];
      }
    } else {
      std::uint64_t bit = 0;
      for (long x = 0; x < width; ++x, bit += static_cast<std::uint64_t>(bits)) {
        // Keeps only the low `bits` bits of the index, so a larger value cannot spill into the
        // next pixel.
        std::uint32_t v = src[x] & ((1u << bits) - 1);
        // Pixels fill each byte from its high end: at 4 bits, x 0 has bit 0 and shift 4, and x 1
        // has bit 4 and shift 0, both in byte 0.
        int shift = 8 - bits - static_cast<int>(bit % 8);
        line[bit / 8] |= static_cast<std::uint8_t>(v << shift);
      }
    }
    Check(out.Write(line.data(), 1, line.size()) == line.size());
  }
}
