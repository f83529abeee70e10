#include "MemoryCompressedSource.h"

#include <algorithm>

#include "KvClient/converters/j2k/jd_messages.h"

void MemoryCompressedSource::Open(MemFile* stream, bool seekable) {
  if (!stream) kv::jd_raise_error("Empty compressed data file, no input stream was given to the decoder.");
  stream_ = stream;
  start_ = stream->Tell();
  capabilities_ = seekable ? (kSequential | kSeekable) : kSequential;
}

bool MemoryCompressedSource::close() {
  stream_ = nullptr;
  return true;
}

int MemoryCompressedSource::read(std::uint8_t* buf, int num_bytes) {
  if (!stream_ || num_bytes <= 0) return 0;
  return static_cast<int>(stream_->Read(buf, 1, static_cast<std::size_t>(num_bytes)));
}

bool MemoryCompressedSource::seek(std::int64_t offset) {
  if (!stream_ || !(capabilities_ & kSeekable) || offset < 0) return false;
  // As in a file, a place past the end is the end: reads there give nothing (a
  // cut stream's tile-part lengths point past its last byte).
  const std::int64_t end = std::max<std::int64_t>(static_cast<std::int64_t>(stream_->size()) - start_, 0);
  return stream_->Seek(start_ + static_cast<long>(std::min(offset, end)), 0) >= 0;
}
