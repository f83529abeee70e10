#pragma once
// The JPEG 2000 decoder's compressed-data source over a MemFile that spans a
// conversion's input. Sequential, and seekable when opened so (the converter
// always asks for it); positions are counted from the place at opening.
#include <cstdint>

#include "KvClient/converters/j2k/jd_compressed_source.h"
#include "MemFile.h"

class MemoryCompressedSource : public kv::jd_compressed_source {
 public:
  // Raises a decoder error ("Empty compressed data file, ...") when `stream` is null.
  void Open(MemFile* stream, bool seekable);

  bool close() override;
  int get_capabilities() override { return capabilities_; }
  int read(std::uint8_t* buf, int num_bytes) override;
  bool seek(std::int64_t offset) override;

 private:
  MemFile* stream_ = nullptr;
  long start_ = 0;
  int capabilities_ = kSequential;
};
