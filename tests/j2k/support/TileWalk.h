#pragma once
// Test helper: walks a whole code-stream through the decoder's tile code: every
// tile, apparent component, resolution, subband and code-block is opened, decoded
// and closed. Single-resolution components are also laid out as sample planes, so
// they can be compared with the source image.
#include <cstdint>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_codestream.h"

namespace kvtest {

struct WalkResult {
  std::string error;  // empty when the whole stream decoded
  int tiles = 0;
  long long packets = 0;
  long long total_packets = 0;
  long long blocks = 0;
  long long coded_blocks = 0;
  bool all_complete = true;
  std::uint64_t digest = 0;  // over every decoded sample, in walk order
  // Per apparent component with no wavelet levels: its samples, row by row,
  // over the component's rectangle (plane_dims); empty otherwise.
  std::vector<std::vector<int>> planes;
  std::vector<kv::jd_dims> plane_dims;
};

struct WalkOptions {
  bool seekable = true;
  int chunk = 0;  // MemorySource chunking
  int max_layers = 0;
  int discard_levels = 0;
};

WalkResult WalkStream(const std::vector<std::uint8_t>& stream, const WalkOptions& options = {});

}  // namespace kvtest
