#pragma once
// libjpeg's destination manager writing into the caller's memory: a 4096-byte
// buffer from the compressor's image pool, handed to the writer whenever it
// fills and at the end. The writer copies while it has strictly more room than
// it is given; otherwise it notes the overflow (kConvOutputTooSmall), drops the
// bytes and the compression ends at once through libjpeg's error exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

struct JpegOutputWriter {
  std::uint8_t* place = nullptr;  // next_out of the conversion
  std::uint32_t room = 0;         // avail_out of the conversion
  std::uint32_t used = 0;
  int overflow = 0;               // kConvOutputTooSmall once bytes were dropped
  bool count_only = false;        // counts the bytes in `used` and writes them nowhere

  // False once the room is gone (the overflow is noted in `overflow`).
  bool Write(const std::uint8_t* bytes, std::size_t count);
};

struct JpegMemoryDestination {
  static constexpr std::size_t kBufferBytes = 4096;

  jpeg_destination_mgr manager;  // first, so that the library's pointer is also ours
  JpegOutputWriter* writer;
  JOCTET* buffer;

  // Points cinfo->dest at this destination; `writer` must outlive the compression.
  void Install(j_compress_ptr cinfo, JpegOutputWriter* output);
};
