#pragma once
// Compressed header frames of the accelerator protocol: "z;%5d;" and deflate data
// ending in a sync flush, one zlib stream per socket direction for the life of the
// connection, primed with the header dictionary.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system/ByteBuffer.h"

// One direction's stream. A stream that failed once stays unusable (its peer would
// no longer follow it): every later call fails and the caller sends plain headers.
class HeaderCodec {
 public:
  enum Mode { kUnused = 0, kDeflating = 1, kInflating = 2 };

  HeaderCodec() = default;
  ~HeaderCodec();
  HeaderCodec(const HeaderCodec&) = delete;
  HeaderCodec& operator=(const HeaderCodec&) = delete;

  int mode = kUnused;
  bool failed = false;
  z_stream stream{};
};

constexpr size_t kHeaderFramePrefixBytes = 8;
constexpr int kMaxHeaderFrameData = 99999;
// At most this many bytes come out of one deflate or inflate call.
constexpr size_t kMaxHeaderCodecOutput = 24900;

// Deflates one header with a sync flush into out (at most min(out_capacity, 24,900)
// bytes). Returns the bytes produced; -1 or -2 when the set-up failed; -3 when the
// stream failed or the output did not hold everything.
int DeflateHeader(const uint8_t* in, size_t length, uint8_t* out, size_t out_capacity, HeaderCodec& codec);

// Appends the frame of a header to out (reserving length*5/4 + 200 bytes first).
// Returns the frame length (data + 8), or 0 (nothing appended) when the header cannot
// be framed: data length outside 0..99999 or a failed codec.
int WriteHeaderFrame(std::string_view header, ByteBuffer& out, HeaderCodec& codec);

// Inflates deflate data with a sync flush into out (at most min(out_capacity, 24,900)
// bytes; never more than out_capacity). Returns the bytes produced; -1 set-up failed,
// -2 the first data did not ask for the dictionary, -3 the dictionary was refused,
// -4 inflate failed, -5 the output would not hold the result.
int InflateHeader(const uint8_t* in, size_t length, uint8_t* out, size_t out_capacity, HeaderCodec& codec);

// 0 while a frame is not complete (or fewer than 8 bytes are there and they may still
// start one); -1 when the buffer does not start with "z;", up to five digits
// right-aligned in blanks, and ";" (a plain header); else the frame length.
int HeaderFrameLength(const char* buffer, size_t available);

// Inflates the complete frame at the start of frame. Returns the bytes produced, 0 on
// failure.
int ReadHeaderFrame(const char* frame, size_t available, uint8_t* out, size_t out_capacity, HeaderCodec& codec);

// Ends the stream of the codec's mode and zeroes its state.
void ResetHeaderCodec(HeaderCodec& codec);
