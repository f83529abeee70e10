#pragma once
// Whole files in the product's data folder, optionally stored nibble-swapped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace kv {

class LocalFileStore {
 public:
  // Largest file read whole; bigger ones are refused (EFBIG).
  static constexpr uint64_t kMaxFileBytes = 64u << 20;

  // A name starting with '/' as it is; any other below the data folder, '\' read as '/'.
  // EINVAL for an empty name or one holding a NUL.
  static Result<std::filesystem::path> Resolve(std::string_view name);

  struct Contents {
    std::string bytes;
    uint64_t fileTime = 0;  // last write, 100 ns units since 1601 (never 0)
  };
  // The whole file (a regular file only), read until its end.
  static Result<Contents> Read(const std::filesystem::path& path);
  // The last-write time of a regular file that can be opened for reading.
  static Result<uint64_t> Exists(const std::filesystem::path& path);
  // Replaces the file whole through a temporary file renamed over it.
  static std::error_code Write(const std::filesystem::path& path, std::string_view bytes);

  // Seconds and nanoseconds since 1970 as a file time (at least 1).
  static uint64_t ToFileTime(int64_t seconds, int64_t nanoseconds);
};

}  // namespace kv
