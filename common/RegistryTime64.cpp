/*
 * Stores a signed time as 8 little-endian bytes in a REG_BINARY value and reads it back. Negative
 * times survive the trip through the unsigned cast.
 */
#include "common/RegistryTime64.h"

#include "platform/RegistryKey.h"

namespace kv {

void SetTime64(CUiRegistry& key, const std::string& name, int64_t seconds) {
  uint8_t bytes[kTime64Bytes];
  const auto v = static_cast<uint64_t>(seconds);
  // For example, 0x0102 is written as 02 01 00 00 00 00 00 00.
  for (uint32_t i = 0; i < kTime64Bytes; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  key.SetBinary(name, bytes, kTime64Bytes);
}

int64_t GetTime64(CUiRegistry& key, const std::string& name) {
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query, with no buffer, only learns the type and size, so a value of the wrong size
  // is refused before any bytes are copied.
  key.QueryValue(name, nullptr, type, size);
  if (type != REG_BINARY || size != kTime64Bytes) throw CUiRegException(CUiRegException::kWrongType, name, 0);
  uint8_t bytes[kTime64Bytes] = {};
  key.QueryValue(name, bytes, type, size);
  uint64_t v = 0;
  for (uint32_t i = 0; i < kTime64Bytes; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<int64_t>(v);
}

}  // namespace kv
