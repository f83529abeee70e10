/*
 * Turns a colour map, a frame's extension records and rows of colour indices into GIF bytes in a
 * memory stream. WriteFirstImage writes a complete file. WriteFurtherImage writes only the later
 * image's extensions, descriptor and data, followed by a new trailer, so the caller places it over
 * the previous trailer. Both first check the image, then feed the pixels through PixelCursor into
 * LzwEncoder, which packs the codes into sub-blocks. Every write goes through helpers that call
 * ConvSupport::Fatal when the stream is full, so no function here reports a failure in its result.
 */
#include "GifWriter.h"

#include <cstring>
#include <vector>

#include "ConvSupport.h"
#include "ConversionStop.h"
#include "GifExtensionList.h"
#include "MemFile.h"

namespace {

void PutHeaderByte(MemFile& out, int byte) {
  if (out.PutByte(byte) < 0) ConvSupport::Fatal("%s: write error", "stdout");
}

void PutHeaderWord(MemFile& out, int word) {
  PutHeaderByte(out, word & 0xFF);
  PutHeaderByte(out, (word >> 8) & 0xFF);
}

void PutHeaderBytes(MemFile& out, const void* data, std::size_t n) {
  if (n && out.Write(data, 1, n) != n) ConvSupport::Fatal("%s: write error", "stdout");
}

// Takes the pixels of one image row by row, top row first.
class PixelCursor {
 public:
  // Hands out all width times height pixels, moving to the next row after width columns.
  PixelCursor(const Array2D<std::uint8_t>& rows, int width, int height)
      : rows_(rows), width_(width), left_(static_cast<long>(width) * height) {}
  // The next colour index, or -1 when all pixels are taken.
  int Next() {
    if (left_ <= 0) return -1;
    --left_;
    int p = rows_[static_cast<std::size_t>(row_)][column_];
    if (++column_ == width_) {
      column_ = 0;
      ++row_;
      // The stop request is checked once per finished row and becomes a fatal error that ends the
      // whole write.
      if (ConversionStop::Requested()) ConvSupport::Fatal("the conversion was asked to stop");
    }
    return p;
  }

 private:
  const Array2D<std::uint8_t>& rows_;
  int width_;
  long left_;
  int column_ = 0;
  int row_ = 0;
};

// The classic GIF LZW compressor: open-addressed hash of (pixel, prefix) keys,
// variable code width from init_bits up to 12, a clear code when the table is full.
class LzwEncoder {
 public:
  // init_bits is the code size plus one. For a code size of 2, the clear code is 4, the end code 5
  // and the first free code 6, and codes start 3 bits wide.
  LzwEncoder(MemFile& out, int init_bits)
      : out_(out),
        init_bits_(init_bits),
        n_bits_(init_bits),
        max_code_((1 << init_bits) - 1),
        clear_code_(1 << (init_bits - 1)),
        eof_code_(clear_code_ + 1),
        free_code_(clear_code_ + 2),
        keys_(GifWriter::kHashSlots, -1),
        codes_(GifWriter::kHashSlots, 0) {}

  void Compress(PixelCursor& pixels) {
    constexpr int kHashShift = 4;  // 5003 doubled up to 65536 takes four steps: 8 - 4
    // The first pixel seeds the prefix; CheckImage has ensured there is at least one.
    int ent = pixels.Next();
    Output(clear_code_);
    int c;
    while ((c = pixels.Next()) >= 0) {
      // The key packs the new pixel above the 12 bits of the prefix code, so each prefix and pixel
      // pair has its own key. The slot index stays below 4096 and so inside the 5003 slots.
      const std::int32_t key = (static_cast<std::int32_t>(c) << GifWriter::kMaxLzwBits) + ent;
      int i = (c << kHashShift) ^ ent;
      if (keys_[i] == key) {
        ent = codes_[i];
        continue;
      }
      if (keys_[i] >= 0) {
        // A collision probes backwards by a fixed step, wrapping around at the start of the table.
        const int disp = i == 0 ? 1 : GifWriter::kHashSlots - i;
        bool found = false;
        do {
          i -= disp;
          if (i < 0) i += GifWriter::kHashSlots;
          if (keys_[i] == key) {
            ent = codes_[i];
            found = true;
            break;
          }
        } while (keys_[i] > 0);
        if (found) continue;
      }
      // No entry exists for prefix plus pixel, so the prefix is emitted and the pixel starts the
      // next string. The pair then takes the next free code, in the slot where the probe stopped.
      Output(ent);
      ent = c;
      if (free_code_ < GifWriter::kMaxLzwCodes) {
        codes_[i] = static_cast<std::uint16_t>(free_code_++);
        keys_[i] = key;
      } else {
        // Once all 4096 codes are given out, the table is emptied and a clear code is sent, so the
        // decoder restarts its table too.
        ClearBlock();
      }
    }
    Output(ent);
    Output(eof_code_);
  }

 private:
  void ClearBlock() {
    std::fill(keys_.begin(), keys_.end(), -1);
    free_code_ = clear_code_ + 2;
    clear_flag_ = true;
    Output(clear_code_);
  }

  void Output(int code) {
    // Only the cur_bits_ pending bits are kept under the new code; codes go out low bit first.
    accum_ &= (1u << cur_bits_) - 1;
    accum_ |= static_cast<std::uint32_t>(code) << cur_bits_;
    cur_bits_ += n_bits_;
    while (cur_bits_ >= 8) {
      PutChar(static_cast<int>(accum_ & 0xFF));
      accum_ >>= 8;
      cur_bits_ -= 8;
    }
    // The width grows once free_code_ passes the largest value of the current width. At 12 bits
    // max_code_ becomes 4096, which free_code_ never exceeds, so the width stays at 12. After a
    // clear code the width drops back to init_bits_.
    if (free_code_ > max_code_ || clear_flag_) {
      if (clear_flag_) {
        n_bits_ = init_bits_;
        max_code_ = (1 << n_bits_) - 1;
        clear_flag_ = false;
      } else {
        ++n_bits_;
        max_code_ = n_bits_ == GifWriter::kMaxLzwBits ? GifWriter::kMaxLzwCodes : (1 << n_bits_) - 1;
      }
    }
    if (code == eof_code_) {
      // The end code pushes out the partial last byte and then the open sub-block.
      while (cur_bits_ > 0) {
        PutChar(static_cast<int>(accum_ & 0xFF));
        accum_ >>= 8;
        cur_bits_ -= 8;
      }
      FlushBlock();
    }
  }

  void PutChar(int c) {
    block_[block_count_++] = static_cast<std::uint8_t>(c);
    // Sub-blocks carry at most 254 bytes here, and each is written after its length byte.
    if (block_count_ >= GifWriter::kMaxBlockBytes) FlushBlock();
  }

  void FlushBlock() {
    if (block_count_ == 0) return;
    if (out_.PutByte(block_count_) < 0 ||
        out_.Write(block_, 1, static_cast<std::size_t>(block_count_)) != static_cast<std::size_t>(block_count_))
      ConvSupport::Fatal("end of buffer");
    block_count_ = 0;
  }

  MemFile& out_;
  const int init_bits_;
  int n_bits_;
  int max_code_;
  const int clear_code_;
  const int eof_code_;
  int free_code_;
  bool clear_flag_ = false;
  std::uint32_t accum_ = 0;
  int cur_bits_ = 0;
  std::vector<std::int32_t> keys_;
  std::vector<std::uint16_t> codes_;
  std::uint8_t block_[GifWriter::kMaxBlockBytes] = {};
  int block_count_ = 0;
};

void WriteExtensions(MemFile& out, const GifExtensionList& list) {
  for (int i = 0; i < list.size(); ++i) {
    const auto& r = list.at(i);
    if (!GifExtensionList::IsWritten(r)) continue;
    // Stored data already holds the sub-blocks, so only the introducer, the label and the closing
    // zero are added.
    PutHeaderByte(out, 0x21);
    PutHeaderByte(out, r.label & 0xFF);
    PutHeaderBytes(out, r.data.data(), r.length());
    PutHeaderByte(out, 0);
  }
}

void WriteComment(MemFile& out, const char* comment) {
  PutHeaderByte(out, 0x21);
  PutHeaderByte(out, 0xFE);
  // The comment goes out in sub-blocks of at most 255 bytes; a 600-character comment gives blocks
  // of 255, 255 and 90.
  std::size_t left = std::strlen(comment);
  while (left > 0) {
    std::size_t n = left > 255 ? 255 : left;
    PutHeaderByte(out, static_cast<int>(n));
    PutHeaderBytes(out, comment, n);
    comment += n;
    left -= n;
  }
  PutHeaderByte(out, 0);
}

void WriteTransparency(MemFile& out, int index) {
  // A graphic control extension with only the transparency flag set, no delay, and the index cut
  // to one byte.
  const std::uint8_t gce[] = {0x21, 0xF9, 4, 1, 0, 0, static_cast<std::uint8_t>(index), 0};
  PutHeaderBytes(out, gce, sizeof gce);
}

void WriteDescriptor(MemFile& out, int left, int top, int width, int height) {
  PutHeaderByte(out, 0x2C);
  PutHeaderWord(out, left);
  PutHeaderWord(out, top);
  PutHeaderWord(out, width);
  PutHeaderWord(out, height);
  // Packed byte 0 means no local colour table and no interlacing.
  PutHeaderByte(out, 0);
}

void CheckImage(const Array2D<std::uint8_t>& rows, int width, int height, int bits) {
  // Sizes must fit GIF's 16-bit fields, and the row array must be at least that large. Any index
  // not below 1 << bits would point past the colour table.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
      rows.columns() < static_cast<std::size_t>(width) || rows.rows() < static_cast<std::size_t>(height))
    ConvSupport::Fatal("image of %dx%d does not match its %zux%zu pixels", width, height, rows.columns(),
                       rows.rows());
  const int limit = 1 << bits;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x)
      if (row[x] >= limit) ConvSupport::Fatal("colour index %d outside the %d-entry colour table", row[x], limit);
  }
}

}  // namespace

int GifWriter::BitsPerPixel(const GifColorMap& map) { return ConvSupport::MaxvalToBits(map.count - 1); }

bool GifWriter::NeedsGif89(const GifColorMap& map, const char* comment, const GifExtensionList& list) {
  return map.transparent >= 0 || comment != nullptr || (list.Find(1) && !list.Find(0));
}

void GifWriter::WriteImageData(MemFile& out, int bits_per_pixel, const Array2D<std::uint8_t>& rows, int width,
                               int height) {
  // GIF's minimum code size is 2, so 1-bit images are coded as if they were 2 bits wide.
  const int code_size = bits_per_pixel < 2 ? 2 : bits_per_pixel;
  PutHeaderByte(out, code_size);
  PixelCursor pixels(rows, width, height);
  LzwEncoder encoder(out, code_size + 1);
  encoder.Compress(pixels);
  PutHeaderByte(out, 0);
}

void GifWriter::WriteFirstImage(MemFile& out, const GifColorMap& map, const char* comment,
                                const GifExtensionList& list, const Array2D<std::uint8_t>& rows, int width,
                                int height) {
  const int b = BitsPerPixel(map);
  CheckImage(rows, width, height, b);
  PutHeaderBytes(out, NeedsGif89(map, comment, list) ? "GIF89a" : "GIF87a", 6);
  PutHeaderWord(out, width);
  PutHeaderWord(out, height);
  // The global table flag, colour resolution and table size all come from b; b = 3 gives 0xA2 and
  // an eight-entry table.
  PutHeaderByte(out, 0x80 | ((b - 1) << 4) | (b - 1));
  PutHeaderByte(out, 0);  // background
  PutHeaderByte(out, 0);  // aspect
  for (int i = 0; i < (1 << b); ++i) {
    // Entries past count are padded with black to fill the 1 << b entries the header declares;
    // five colours with b = 3 give three padding entries.
    const bool used = i < map.count;
    PutHeaderByte(out, used ? map.red[i] : 0);
    PutHeaderByte(out, used ? map.green[i] : 0);
    PutHeaderByte(out, used ? map.blue[i] : 0);
  }
  if (comment) WriteComment(out, comment);
  if (map.transparent >= 0) WriteTransparency(out, map.transparent);
  WriteExtensions(out, list);
  WriteDescriptor(out, 0, 0, width, height);
  WriteImageData(out, b, rows, width, height);
  PutHeaderByte(out, 0x3B);
}

void GifWriter::WriteFurtherImage(MemFile& out, const GifColorMap& map, const GifExtensionList& list,
                                  const Array2D<std::uint8_t>& rows, int left, int top, int width, int height) {
  const int b = BitsPerPixel(map);
  CheckImage(rows, width, height, b);
  // Unlike the first image, no comment or transparency block is written, and the map only sets the
  // bit width.
  WriteExtensions(out, list);
  WriteDescriptor(out, left, top, width, height);
  WriteImageData(out, b, rows, width, height);
  PutHeaderByte(out, 0x3B);
}
