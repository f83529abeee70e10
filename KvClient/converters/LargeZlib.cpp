/*
 * Runs zlib over whole buffers in memory, with its allocations routed through ConversionMemory.
 * large_inflate repeats Z_FINISH until the stream ends or can make no progress, and reports the
 * totals either way. large_deflate feeds the input in 1 MiB pieces, checking for a stop request
 * before each piece, then finishes with Z_FINISH. Each failure is logged through ConvSupport and
 * returned as a zlib code.
 */
#include "LargeZlib.h"

#include <zlib.h>

#include <algorithm>

#include "ConvSupport.h"
#include "ConversionMemory.h"
#include "ConversionStop.h"

namespace {

// Caps each deflate call, and so bounds how long a stop request waits.
constexpr std::uint32_t kDeflatePieceBytes = 1 << 20;

int Report(const char* what, int code) {
  ConvSupport::Message("\nZLIB %s error: %d\n", what, code);
  // A failure that still carries Z_OK must not read as success, so Z_OK becomes Z_STREAM_ERROR.
  return code == Z_OK ? Z_STREAM_ERROR : code;
}

}  // namespace

int large_inflate(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t sourceLength,
                  std::uint32_t destinationRoom, std::uint32_t* produced, std::uint32_t* consumed) {
  *produced = 0;
  *consumed = 0;
  z_stream z{};
  z.zalloc = &ConversionMemory::ZlibAlloc;
  z.zfree = &ConversionMemory::ZlibFree;
  int rc = inflateInit(&z);
  if (rc != Z_OK) return Report("inflateInit", rc);
  z.next_in = const_cast<Bytef*>(source);
  // A null buffer counts as zero bytes, so zlib sees no input or no room rather than a length
  // behind a null pointer.
  z.avail_in = source ? sourceLength : 0;
  z.next_out = destination;
  z.avail_out = destination ? destinationRoom : 0;
  // inflate answers Z_BUF_ERROR once it can make no progress, so this ends.
  do {
    rc = inflate(&z, Z_FINISH);
  } while (rc == Z_OK);
  *produced = static_cast<std::uint32_t>(z.total_out);
  *consumed = static_cast<std::uint32_t>(z.total_in);
  const int end = inflateEnd(&z);
  // The stream's own result is reported in preference to inflateEnd's.
  if (rc != Z_STREAM_END) return Report("large inflate", rc);
  if (end != Z_OK) return Report("inflateEnd", end);
  ConvSupport::Message("\nlarge_inflate(): OK\tsize_in %d size_out %d", static_cast<int>(*consumed),
                       static_cast<int>(*produced));
  return Z_OK;
}

int large_deflate(const std::uint8_t* source, std::uint32_t sourceLength, std::uint8_t* destination,
                  std::uint32_t destinationRoom, std::uint32_t* compressed) {
  *compressed = 0;
  z_stream z{};
  z.zalloc = &ConversionMemory::ZlibAlloc;
  z.zfree = &ConversionMemory::ZlibFree;
  int rc = deflateInit(&z, 9);
  if (rc != Z_OK) return Report("deflateInit", rc);
  z.next_in = const_cast<Bytef*>(source);
  z.next_out = destination;
  z.avail_out = destination ? destinationRoom : 0;
  // The input goes in pieces, so that a request to stop is seen between them.
  std::uint32_t left = source ? sourceLength : 0;
  do {
    if (ConversionStop::Requested()) {
      deflateEnd(&z);
      return Report("deflate", Z_STREAM_ERROR);
    }
    // 2.5 MiB of input goes in as 1 MiB, 1 MiB, then 0.5 MiB.
    const std::uint32_t piece = std::min(left, kDeflatePieceBytes);
    z.avail_in = piece;
    left -= piece;
    rc = deflate(&z, Z_NO_FLUSH);
    // Input that deflate did not take is added back; next_in already points at it, so the next
    // piece resumes there.
    left += z.avail_in;
  } while (left > 0 && rc == Z_OK);
  z.avail_in = left;
  // Z_BUF_ERROR only means no progress was possible, so the finish below decides the outcome.
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    deflateEnd(&z);
    return Report("deflate", rc);
  }
  rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    ConvSupport::Message("deflate should report Z_STREAM_END\n");
    deflateEnd(&z);
    // Z_OK from Z_FINISH means the output room ran out before the end, which is reported as
    // Z_BUF_ERROR.
    return Report("deflate", rc == Z_OK ? Z_BUF_ERROR : rc);
  }
  *compressed = static_cast<std::uint32_t>(z.total_out);
  rc = deflateEnd(&z);
  if (rc != Z_OK) return Report("deflateEnd", rc);
  ConvSupport::Message("\nlarge_deflate(): OK\tsize_in %d size_out %d", static_cast<int>(sourceLength),
                       static_cast<int>(*compressed));
  return Z_OK;
}
