/*
 * Checks a frame's image info, converts rows between one index per byte and the packed layout, and
 * builds a row decoder and a row encoder that each pair a range coder with the model for the
 * depth. DepthModel chooses the two-colour model for 1 bit and the palette model otherwise; one
 * IntegerCoder, sized from the declared colour count, serves the palette model. The decoder reads
 * the 4-byte model header from the same source its coder reads afterwards, then codes each row and
 * hands it, packed, to the sink. The encoder writes that header, takes rows in order through
 * EncodeRow, and must end with Finish, which flushes the coder. Once the encoder fails, every
 * later call is refused.
 */
#include "KvClient/converters/pwc/PwcRowCodec.h"

#include <algorithm>

#include "KvClient/converters/pwc/PwcBiLevelModel.h"
#include "KvClient/converters/pwc/PwcIntegerCoder.h"
#include "KvClient/converters/pwc/PwcPaletteModel.h"

namespace kv::pwc {

namespace {

constexpr int kModelHeaderBytes = 4;

std::error_code Invalid() { return std::make_error_code(std::errc::invalid_argument); }

// The model for one depth, driven by one coder.
template <class Coder>
class DepthModel {
 public:
  DepthModel(Coder& coder, const PwcImageInfo& info, uint8_t mode)
      : ints_(IntegerCoderMax(info.colours)) {
    if (info.bits == 1)
      bi_ = std::make_unique<BiLevelModel<Coder>>(coder, info.width);
    else
      palette_ = std::make_unique<PaletteModel<Coder>>(coder, ints_, info.width, info.bits, mode);
  }
  void LoadRow(std::span<const uint8_t> pixels) {
    if (bi_)
      bi_->LoadRow(pixels);
    else
      palette_->LoadRow(pixels);
  }
  void CodeRow() {
    if (bi_)
      bi_->CodeRow();
    else
      palette_->CodeRow();
  }
  std::span<const uint8_t> Row() const { return bi_ ? bi_->Row() : palette_->Row(); }

 private:
  // Declared before bi_ and palette_ so it is built before the palette model takes a reference to
  // it, and destroyed after that model.
  IntegerCoder ints_;
  std::unique_ptr<BiLevelModel<Coder>> bi_;
  std::unique_ptr<PaletteModel<Coder>> palette_;
};

}  // namespace

// Example: bits 4 with colours 17 is refused because 1 << 4 is 16. The pixel count is multiplied
// in 64 bits, so 8192 × 8192 (2^26) reports value_too_large instead of overflowing int.
std::error_code CheckImageInfo(const PwcImageInfo& info) {
  if (info.bits != 1 && info.bits != 4 && info.bits != 8) return Invalid();
  if (info.colours < 0 || info.colours > (1 << info.bits)) return Invalid();
  if (info.rows < 1 || info.width < 1 || info.rows > kMaxDimension || info.width > kMaxDimension)
    return Invalid();
  if (int64_t{info.rows} * info.width > kMaxPixels) return std::make_error_code(std::errc::value_too_large);
  return {};
}

// Colours 0 or 1 give 255. Otherwise the count is capped at kMaxColours, less one: 16 gives 15, 2
// gives 1, and 300 gives 255.
int IntegerCoderMax(int colours) { return colours < 2 ? 255 : std::min(colours, kMaxColours) - 1; }

size_t PackedRowBytes(int width, int bits) {
  // Example: width 13 at 4 bits is (52 + 7) / 8, which is 7 bytes.
  return (static_cast<size_t>(width) * static_cast<size_t>(bits) + 7) / 8;
}

// out must hold at least PackedRowBytes(n, bits). Bytes past the pixels are zeroed.
void PackRow(std::span<const uint8_t> pixels, int bits, std::span<uint8_t> out) {
  const size_t n = pixels.size();
  const uint8_t* p = pixels.data();
  uint8_t* o = out.data();
  if (bits == 8) {
    std::copy(pixels.begin(), pixels.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
    return;
  }
  // Whole bytes first, then the part byte and the zero fill.
  const size_t perByte = bits == 4 ? 2 : 8;
  const size_t whole = n / perByte;
  if (bits == 4) {
    for (size_t i = 0; i < whole; ++i, p += 2) o[i] = static_cast<uint8_t>((p[0] & 0x0F) << 4 | (p[1] & 0x0F));
  } else {
    for (size_t i = 0; i < whole; ++i, p += 8) {
      unsigned b = 0;
      for (int k = 0; k < 8; ++k) b = b << 1 | (p[k] & 1u);
      o[i] = static_cast<uint8_t>(b);
    }
  }
  // The partial byte is only ORed into below, so it must be zeroed first. Example: 13 pixels at 1
  // bit give whole = 1, and pixels 8..12 fill bits 7..3 of o[1]. p has already moved past the
  // whole bytes, so p[k] is pixel whole * perByte + k.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end(), 0);
  for (size_t x = whole * perByte; x < n; ++x) {
    const size_t k = x - whole * perByte;
    o[whole] |= static_cast<uint8_t>(bits == 4 ? (p[k] & 0x0F) << 4 : (p[k] & 1) << (7 - k));
  }
}

// This is the inverse of PackRow. Example: x = 5 at 4 bits reads the low nibble of packed[2].
void UnpackRow(std::span<const uint8_t> packed, int bits, int width, std::span<uint8_t> out) {
  for (int x = 0; x < width; ++x) {
    if (bits == 8)
      out[x] = packed[x];
    else if (bits == 4)
      out[x] = (packed[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F;
    else
      out[x] = (packed[x / 8] >> (7 - (x & 7))) & 1;
  }
}

// ---- decoder ----

struct PwcRowDecoder::Impl {
  Impl(const PwcImageInfo& i, PwcByteSource& source, PwcRowSink& s, uint8_t mode, int threshold)
      : info(i), sink(s), coder(source, threshold), model(coder, i, mode),
        packed(PackedRowBytes(i.width, i.bits)) {}
  // The member order matters here: coder is built from the source after Create has taken the
  // header bytes, and model is built after coder because it holds a reference to it.
  PwcImageInfo info;
  PwcRowSink& sink;
  RangeDecoder coder;
  DepthModel<RangeDecoder> model;
  std::vector<uint8_t> packed;
};

Result<std::unique_ptr<PwcRowDecoder>> PwcRowDecoder::Create(const PwcImageInfo& info, PwcByteSource& source,
                                                            PwcRowSink& sink) {
  if (std::error_code ec = CheckImageInfo(info)) return ec;
  // Exactly four reads are made even when the source runs out early. With a short header, mode_
  // and threshold_ keep their defaults (0 and kDefaultThreshold). Header bytes 2 and 3 are read
  // but not used.
  int header[kModelHeaderBytes];
  bool full = true;
  for (int& b : header) {
    b = source.ReadByte();
    if (b < 0) full = false;
  }
  std::unique_ptr<PwcRowDecoder> d(new PwcRowDecoder);
  if (full) {
    d->mode_ = static_cast<uint8_t>(header[0]);
    d->threshold_ = header[1];
  }
  d->impl_ = std::make_unique<Impl>(info, source, sink, d->mode_, d->threshold_);
  return d;
}

PwcRowDecoder::~PwcRowDecoder() = default;

// Each decoded row, one index per byte, is packed into the reused buffer before it goes to the
// sink. Only PwcCodecError is turned into -1; a refused row also stops the decode with -1.
int64_t PwcRowDecoder::DecodeAllRows() {
  Impl& m = *impl_;
  try {
    for (int row = 0; row < m.info.rows; ++row) {
      m.model.CodeRow();
      PackRow(m.model.Row(), m.info.bits, m.packed);
      if (!m.sink.PutRow(row, m.packed)) return -1;
    }
  } catch (const PwcCodecError&) {
    return -1;
  }
  return m.coder.bits();
}

// ---- encoder ----

struct PwcRowEncoder::Impl {
  Impl(const PwcImageInfo& i, std::vector<uint8_t>& out, const PwcEncodeOptions& o)
      : info(i), coder(out, o.threshold), model(coder, i, o.mode) {}
  PwcImageInfo info;
  RangeEncoder coder;
  DepthModel<RangeEncoder> model;
  int rowsDone = 0;
  bool failed = false;
};

// Every check comes before the first write, so a refused call leaves out unchanged. Otherwise the
// header (mode, threshold, 0, 0) is appended after whatever out already holds. A mode above 7
// would set bits outside the three flags.
Result<std::unique_ptr<PwcRowEncoder>> PwcRowEncoder::Create(const PwcImageInfo& info,
                                                            const PwcEncodeOptions& options,
                                                            std::vector<uint8_t>& out) {
  if (std::error_code ec = CheckImageInfo(info)) return ec;
  // A threshold of 0 lets a model's counts meet, which shuts out a bit for good.
  if (options.threshold < 1 || options.threshold > 255 || options.mode > 7) return Invalid();
  out.push_back(options.mode);
  out.push_back(static_cast<uint8_t>(options.threshold));
  out.push_back(0);
  out.push_back(0);
  std::unique_ptr<PwcRowEncoder> e(new PwcRowEncoder);
  e->impl_ = std::make_unique<Impl>(info, out, options);
  return e;
}

PwcRowEncoder::~PwcRowEncoder() = default;

std::error_code PwcRowEncoder::EncodeRow(std::span<const uint8_t> pixels) {
  Impl& m = *impl_;
  if (m.failed || m.rowsDone >= m.info.rows || pixels.size() != static_cast<size_t>(m.info.width))
    return Invalid();
  // Example: 1 bit allows 1. Bits 4 with colours 0 allows min(255, 15), which is 15. Bits 8 with
  // colours 100 allows 99.
  const int max = m.info.bits == 1 ? 1 : std::min(IntegerCoderMax(m.info.colours), (1 << m.info.bits) - 1);
  for (uint8_t p : pixels)
    if (p > max) {
      m.failed = true;
      return std::make_error_code(std::errc::result_out_of_range);
    }
  try {
    m.model.LoadRow(pixels);
    m.model.CodeRow();
  } catch (const PwcCodecError&) {
    // The coder may have written part of the row by now, so the stream cannot go on. The failed
    // flag makes later EncodeRow and Finish calls return invalid_argument.
    m.failed = true;
    return std::make_error_code(std::errc::result_out_of_range);
  }
  ++m.rowsDone;
  return {};
}

std::error_code PwcRowEncoder::Finish() {
  Impl& m = *impl_;
  // Every declared row must have been coded before the coder's last two bytes are written.
  if (m.failed || m.rowsDone != m.info.rows) return Invalid();
  m.coder.Flush();
  return {};
}

int64_t PwcRowEncoder::bits() const { return impl_->coder.bits(); }

Result<std::vector<uint8_t>> EncodePwcPixels(const PwcImageInfo& info, std::span<const uint8_t> pixels,
                                             const PwcEncodeOptions& options) {
  std::vector<uint8_t> out;
  // The header goes into out before the pixel count is checked. On any error, out is dropped and
  // only the error is returned.
  auto enc = PwcRowEncoder::Create(info, options, out);
  if (!enc) return enc.error();
  if (pixels.size() != static_cast<size_t>(info.rows) * static_cast<size_t>(info.width)) return Invalid();
  for (int r = 0; r < info.rows; ++r) {
    if (std::error_code ec = (*enc)->EncodeRow(pixels.subspan(static_cast<size_t>(r) * info.width, info.width)))
      return ec;
  }
  if (std::error_code ec = (*enc)->Finish()) return ec;
  return out;
}

}  // namespace kv::pwc
