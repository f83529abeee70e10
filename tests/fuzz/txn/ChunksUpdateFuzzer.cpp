// The chunk walk over arbitrary bodies: the walker fed whole and in pieces sized from
// the input, and the receive slice's walk while a filter consumes what arrived, must
// agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/HttpHeader.h"
#include "transaction/ChunkWalker.h"
#include "transaction/SliceZero.h"

namespace {

// A chunked response header, parsed below and then consumed from the slice, so that the slice's
// current view starts at the first body byte.
const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nPS-Sizes: 2r0\r\n\r\n";

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Byte 0, bit 0, turns the accelerator on for both walkers and the slice. Byte 1 seeds the piece
// sizes, and the rest is the chunked body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool accelerator = data[0] & 1;
  uint32_t seed = data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  // The reference walk: the same body fed in a single call.
  ChunkWalker whole(accelerator);
  whole.Feed(body);

  ChunkWalker pieces(accelerator);
  HttpHeaderResp header;
  Check(header.ParseText(kHeader) == HttpHeader::ParseResult::kOk);
  header.SetHeaderLength(static_cast<uint32_t>(kHeader.size()));
  SliceZero slice;
  // The header is received and consumed at once, as a filter that took it would leave the slice.
  slice.AppendReceived(kHeader.data(), static_cast<uint32_t>(kHeader.size()));
  slice.Current().Consume(static_cast<uint32_t>(kHeader.size()));
  // The slice result stays at need-more when the body is empty and the loop never runs.
  int64_t result = SliceZero::kChunksNeedMore;

  size_t pos = 0;
  while (pos < body.size()) {
    // Linear congruential step. A piece is 1 to 64 bytes, cut to what is left. Example: seed 0
    // becomes 12345, 12345 >> 16 is 0, so n is 1.
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    if (n > body.size() - pos) n = body.size() - pos;
    std::string_view piece = body.substr(pos, n);
    pieces.Feed(piece);
    // Bytes the slice held back from the last update are restored before the next piece is
    // appended, so ChunksUpdate sees them again with the new bytes. Bit 0x100 of the seed picks
    // ChunksUpdate's third argument for each piece.
    slice.RestoreHeldBack();
    slice.AppendReceived(piece.data(), static_cast<uint32_t>(piece.size()));
    result = slice.ChunksUpdate(header, accelerator, (seed & 0x100) != 0, "fuzz");
    // A filter takes what the slice offers.
    slice.Current().Consume(slice.Current().Size());
    pos += n;
  }

  // Feeding in pieces must not change any of the walker's results.
  Check(whole.status() == pieces.status());
  Check(whole.Examined() == pieces.Examined());
  Check(whole.DataBytes() == pieces.DataBytes());
  Check(whole.InSize() == pieces.InSize() && whole.OutSize() == pieces.OutSize());
  Check(whole.Examined() <= body.size());
  // The slice's last result must match how the whole walk ended: the examined byte count when
  // done, the bad code when bad, need-more when unfinished.
  switch (whole.status()) {
    case ChunkWalker::Status::kDone:
      Check(result == static_cast<int64_t>(whole.Examined()));
      break;
    case ChunkWalker::Status::kBad:
      Check(result == SliceZero::kChunksBad);
      break;
    case ChunkWalker::Status::kNeedMore:
      Check(body.empty() || result == SliceZero::kChunksNeedMore);
      break;
  }
  return 0;
}
