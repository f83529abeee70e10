/*
 * Carries libjpeg's compressed output from the destination buffer into the JpegOutputWriter.
 * libjpeg fills a 4096-byte buffer; EmptyOutputBuffer hands all of it to the writer and resets it,
 * and TermDestination hands over only the filled part. The writer either counts the bytes, copies
 * them or records the overflow. A refused write ends the compression through the error recovery's
 * kOutputRoomFull message.
 */
#include "JpegMemoryDestination.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <jerror.h>

#include "ConvStream.h"
#include "JpegErrorRecovery.h"

bool JpegOutputWriter::Write(const std::uint8_t* bytes, std::size_t count) {
  if (count_only) {
    // Counting stops at UINT32_MAX instead of wrapping: a used of UINT32_MAX - 100 plus 4096 ends
    // at UINT32_MAX.
    used += static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX - used));
  } else if (static_cast<std::uint64_t>(used) + count < room) {
    std::memcpy(place + used, bytes, count);
    used += static_cast<std::uint32_t>(count);
  } else {
    // Once set, overflow stays set, so every later Write also returns false.
    overflow = kConvOutputTooSmall;
  }
  return overflow == 0;
}

namespace {

JpegMemoryDestination* Self(j_compress_ptr cinfo) { return reinterpret_cast<JpegMemoryDestination*>(cinfo->dest); }

// The compression ends here: the rest could only be thrown away.
void RoomFull(j_compress_ptr cinfo, std::uint32_t room) {
  // The room is clamped to INT_MAX because libjpeg's message parameter is an int.
  ERREXIT1(cinfo, JpegErrorRecovery::kOutputRoomFull, static_cast<int>(std::min<std::uint32_t>(room, INT_MAX)));
}

void InitDestination(j_compress_ptr cinfo) {
  JpegMemoryDestination* d = Self(cinfo);
  d->buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, JpegMemoryDestination::kBufferBytes));
  d->manager.next_output_byte = d->buffer;
  d->manager.free_in_buffer = JpegMemoryDestination::kBufferBytes;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  JpegMemoryDestination* d = Self(cinfo);
  if (!d->writer->Write(d->buffer, JpegMemoryDestination::kBufferBytes)) RoomFull(cinfo, d->writer->room);
  d->manager.next_output_byte = d->buffer;
  d->manager.free_in_buffer = JpegMemoryDestination::kBufferBytes;
  // TRUE tells libjpeg the whole buffer is free again; this destination never suspends.
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  JpegMemoryDestination* d = Self(cinfo);
  // Bytes libjpeg wrote since the last flush, e.g. 4096 - 1000 free gives 3096.
  const std::size_t pending = JpegMemoryDestination::kBufferBytes - d->manager.free_in_buffer;
  if (pending > 0 && !d->writer->Write(d->buffer, pending)) RoomFull(cinfo, d->writer->room);
}

}  // namespace

void JpegMemoryDestination::Install(j_compress_ptr cinfo, JpegOutputWriter* output) {
  manager.init_destination = InitDestination;
  manager.empty_output_buffer = EmptyOutputBuffer;
  manager.term_destination = TermDestination;
  manager.next_output_byte = nullptr;
  manager.free_in_buffer = 0;
  writer = output;
  buffer = nullptr;
  cinfo->dest = &manager;
}
