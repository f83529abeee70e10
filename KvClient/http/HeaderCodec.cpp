/*
 * Compresses and decompresses headers through one long-lived zlib stream per direction, both
 * primed with the shared header dictionary. WriteHeaderFrame deflates a header and prefixes it
 * with "z;%5d;". HeaderFrameLength recognises that prefix on the receiving side, and
 * ReadHeaderFrame inflates the frame's data. The codec's mode fixes a stream to one direction the
 * first time it is used. Any failure sets failed, which makes every later call on that codec fail
 * until ResetHeaderCodec clears it.
 */
#include "http/HeaderCodec.h"

#include <algorithm>
#include <cstdio>

#include "http/HeaderDictionary.h"
#include "system/Log.h"

HeaderCodec::~HeaderCodec() { ResetHeaderCodec(*this); }

void ResetHeaderCodec(HeaderCodec& codec) {
  // Only the zlib end call that matches the stream's mode is made, since an unused stream was
  // never initialised.
  if (codec.mode == HeaderCodec::kDeflating) deflateEnd(&codec.stream);
  if (codec.mode == HeaderCodec::kInflating) inflateEnd(&codec.stream);
  codec.stream = z_stream{};
  codec.mode = HeaderCodec::kUnused;
  codec.failed = false;
}

static const Bytef* DictionaryBytes() { return reinterpret_cast<const Bytef*>(HeaderDictionary().data()); }

int DeflateHeader(const uint8_t* in, size_t length, uint8_t* out, size_t out_capacity, HeaderCodec& codec) {
  if (codec.failed || codec.mode == HeaderCodec::kInflating) return -3;
  // The first call sets up the stream with the dictionary. Later calls continue the same stream,
  // so the peer's inflater must see every frame in order.
  if (codec.mode == HeaderCodec::kUnused) {
    codec.stream = z_stream{};
    if (deflateInit2(&codec.stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      codec.failed = true;
      return -1;
    }
    codec.mode = HeaderCodec::kDeflating;
    if (deflateSetDictionary(&codec.stream, DictionaryBytes(), static_cast<uInt>(kHeaderDictionaryBytes)) != Z_OK) {
      codec.failed = true;
      return -2;
    }
  }
  size_t cap = std::min(out_capacity, kMaxHeaderCodecOutput);
  // Input of more than 99,600 bytes (four times the output cap) is refused before zlib is touched.
  if (length > kMaxHeaderCodecOutput * 4) {
    codec.failed = true;
    return -3;
  }
  codec.stream.next_in = const_cast<Bytef*>(in);
  codec.stream.avail_in = static_cast<uInt>(length);
  codec.stream.next_out = out;
  codec.stream.avail_out = static_cast<uInt>(cap);
  int rc = deflate(&codec.stream, Z_SYNC_FLUSH);
  // A sync flush that filled the output may have more to write: the frame would be cut.
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || codec.stream.avail_in != 0 || codec.stream.avail_out == 0) {
    codec.failed = true;
    return -3;
  }
  // With output room left, the sync flush has written everything, so the bytes produced make a
  // complete frame.
  return static_cast<int>(cap - codec.stream.avail_out);
}

int WriteHeaderFrame(std::string_view header, ByteBuffer& out, HeaderCodec& codec) {
  // The reserve is the header size times 5/4 plus 200, capped at 24,908 bytes. A 1000-byte header
  // reserves 1450 bytes, of which 1442 remain for deflate after the 8-byte prefix.
  uint64_t want = uint64_t{header.size()} * 5 / 4 + 200;
  if (want > kMaxHeaderCodecOutput + kHeaderFramePrefixBytes) want = kMaxHeaderCodecOutput + kHeaderFramePrefixBytes;
  if (out.Reserve(static_cast<uint32_t>(want)) < want) return 0;
  auto* dst = reinterpret_cast<uint8_t*>(out.WritePtr());
  int n = DeflateHeader(reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                        dst + kHeaderFramePrefixBytes, want - kHeaderFramePrefixBytes, codec);
  if (n < 0 || n > kMaxHeaderFrameData) {
    // The peer's stream no longer matches ours.
    codec.failed = true;
    return 0;
  }
  char prefix[kHeaderFramePrefixBytes + 1];
  // The count is right-aligned in five characters. For 312 data bytes the prefix is "z;  312;",
  // exactly 8 bytes, and the terminating NUL written by snprintf is not copied.
  std::snprintf(prefix, sizeof prefix, "z;%5d;", n);
  std::copy(prefix, prefix + kHeaderFramePrefixBytes, dst);
  // Prefix and data were written in place, so a single commit makes the frame visible.
  out.Commit(static_cast<uint32_t>(n + static_cast<int>(kHeaderFramePrefixBytes)));
  return n + static_cast<int>(kHeaderFramePrefixBytes);
}

int InflateHeader(const uint8_t* in, size_t length, uint8_t* out, size_t out_capacity, HeaderCodec& codec) {
  if (codec.failed || codec.mode == HeaderCodec::kDeflating) return -1;
  // Empty input returns 0 without setting up the stream.
  if (length == 0) return 0;
  size_t cap = std::min(out_capacity, kMaxHeaderCodecOutput);
  z_stream& z = codec.stream;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(cap);
  // On first use, inflate reads the zlib header and must stop asking for the dictionary. Only then
  // can the preset dictionary be installed and the rest of this same input inflated.
  if (codec.mode == HeaderCodec::kUnused) {
    z.zalloc = nullptr;
    z.zfree = nullptr;
    z.opaque = nullptr;
    if (inflateInit(&z) != Z_OK) {
      codec.failed = true;
      return -1;
    }
    codec.mode = HeaderCodec::kInflating;
    if (inflate(&z, Z_SYNC_FLUSH) != Z_NEED_DICT) {
      codec.failed = true;
      return -2;
    }
    if (inflateSetDictionary(&z, DictionaryBytes(), static_cast<uInt>(kHeaderDictionaryBytes)) != Z_OK) {
      codec.failed = true;
      return -3;
    }
  }
  // When the first input held only the zlib header, nothing more is there to inflate.
  if (z.avail_in == 0) return static_cast<int>(cap - z.avail_out);
  int rc = inflate(&z, Z_SYNC_FLUSH);
  if (rc != Z_OK) {
    codec.failed = true;
    return -4;
  }
  // All input must be used, or the frame and the stream would fall out of step.
  if (z.avail_in != 0) {
    codec.failed = true;
    return -5;
  }
  size_t produced = cap - z.avail_out;
  // A full output could hide pending bytes. A one-byte probe that gets nothing (Z_BUF_ERROR with
  // avail_out still 1) proves the result was complete.
  if (z.avail_out == 0) {
    // A full output must not hold back anything more.
    uint8_t probe;
    z.next_out = &probe;
    z.avail_out = 1;
    int prc = inflate(&z, Z_SYNC_FLUSH);
    if (prc != Z_BUF_ERROR || z.avail_out == 0) {
      codec.failed = true;
      return -5;
    }
  }
  return static_cast<int>(produced);
}

int HeaderFrameLength(const char* buffer, size_t available) {
  static constexpr char kMagic[] = "z;";
  // Only the bytes already there are checked against "z;". A lone "z" therefore still returns 0
  // and waits, while any other first byte returns -1.
  for (size_t i = 0; i < 2 && i < available; ++i) {
    if (buffer[i] != kMagic[i]) return -1;
  }
  if (available < kHeaderFramePrefixBytes) return 0;
  size_t i = 2;
  while (i < 7 && buffer[i] == ' ') ++i;
  if (i == 7) return -1;
  int value = 0;
  for (; i < 7; ++i) {
    if (buffer[i] < '0' || buffer[i] > '9') return -1;
    value = value * 10 + (buffer[i] - '0');
  }
  if (buffer[7] != ';') return -1;
  // For "z;  312;" the digits give 312, so the frame is 320 bytes long, and 0 is returned until
  // all 320 are there.
  size_t total = kHeaderFramePrefixBytes + static_cast<size_t>(value);
  if (available < total) return 0;
  return static_cast<int>(total);
}

int ReadHeaderFrame(const char* frame, size_t available, uint8_t* out, size_t out_capacity, HeaderCodec& codec) {
  int total = HeaderFrameLength(frame, available);
  // Both an incomplete frame and a non-frame give 0, the same value as a failed inflate.
  if (total <= 0) return 0;
  int n = InflateHeader(reinterpret_cast<const uint8_t*>(frame) + kHeaderFramePrefixBytes,
                        static_cast<size_t>(total) - kHeaderFramePrefixBytes, out, out_capacity, codec);
  if (n < 0) {
    Log::Get().Print(68, "ReadHeaderFrame(): inflate failed: %d\n", n);
    return 0;
  }
  return n;
}
