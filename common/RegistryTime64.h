#pragma once
// 64-bit times in the registry ("URemain", "DShow", the scanner's times): seconds since
// 1970 stored as an 8-byte little-endian REG_BINARY value. Every writer and reader of
// such a value goes through this pair, so that all programs agree on the layout.
#include <cstdint>
#include <string>

#include "common/CUiRegistry.h"

namespace kv {

inline constexpr uint32_t kTime64Bytes = 8;

// Writes the time as 8 bytes, least significant first. Throws CUiRegException (kind 1)
// when the write fails, like the key's other setters.
void SetTime64(CUiRegistry& key, const std::string& name, int64_t seconds);

// Reads a time written by SetTime64. A missing value throws kind 2; a value of another
// type or of another size than 8 bytes throws kind 3.
int64_t GetTime64(CUiRegistry& key, const std::string& name);

}  // namespace kv
