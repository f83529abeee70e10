#pragma once
// One-shot zlib inflate and deflate over whole buffers, used by the movie
// converter for its deflated chunks and lossless bitmaps.
#include <cstdint>

// Inflates one zlib stream from `source` into `destination`. Z_OK (0) once the
// stream ended inside the given bytes and room; otherwise the zlib error
// (Z_BUF_ERROR when the room or the input ran out first). `produced` and
// `consumed` are set in every case.
int large_inflate(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t sourceLength,
                  std::uint32_t destinationRoom, std::uint32_t* produced, std::uint32_t* consumed);

// Deflates `source` at level 9 into one zlib stream at `destination`. Z_OK (0)
// and the compressed size, or the zlib error (Z_BUF_ERROR when it does not fit).
int large_deflate(const std::uint8_t* source, std::uint32_t sourceLength, std::uint8_t* destination,
                  std::uint32_t destinationRoom, std::uint32_t* compressed);
