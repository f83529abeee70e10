#pragma once
// Test helper: cuts the code-blocks out of single-resolution corpus streams (one
// component, no wavelet levels, reversible) through the decoder's own tile and
// packet reading, so that the blocks can be checked against the source image.
// Also reads the corpus's PGM sources.
#include <cstdint>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_record.h"

namespace kvtest {

std::string CorpusDir();  // tests/data/j2k/corpus
std::vector<std::uint8_t> ReadFile(const std::string& path);

struct Pgm {
  int width = 0, height = 0, maxval = 0;
  std::vector<int> samples;  // row by row
};
bool ReadPgm(const std::string& path, Pgm& out);

struct CutBlock {
  int x0 = 0, y0 = 0;  // position in the image
  kv::jd_codeblock_record record;
};

struct CutStream {
  int width = 0, height = 0, precision = 0, layers = 0, modes = 0, K = 0;
  std::vector<CutBlock> blocks;
};

// Parses the stream and fills one record per code-block with the passes of the
// first `layer_limit` layers (block positions are image positions). Returns an
// empty string, what was not understood, or the decoder's error.
std::string CutBlocks(const std::vector<std::uint8_t>& stream, int layer_limit, CutStream& out);

// Integer sample value of a decoded word for a band of K magnitude planes.
inline int SampleValue(std::int32_t word, int K) {
  const int magnitude = (word & 0x7FFFFFFF) >> (31 - K);
  return word < 0 ? -magnitude : magnitude;
}

}  // namespace kvtest
