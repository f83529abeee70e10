#pragma once
// The check of the antivirus engine's data files in the "Av" folder of the data folder
// against the MD5 digests that the download point lists.
#include <filesystem>
#include <optional>
#include <string>

#include "kvrclnt/include/kvrclnt.h"

namespace kv {

class CAvFileCheck {
 public:
  static constexpr const char* kFolderName = "Av";
  // Bytes read per step while a file is digested.
  static constexpr size_t kReadChunkBytes = 64 * 1024;

  // Sets each record's mismatch byte to 1 when its file's digest differs from the
  // expected one, to 0 when they agree (letters in either case). A record whose file
  // cannot be opened as a regular file, or whose name would leave the folder, keeps
  // the byte its caller set.
  static void CheckFiles(FileCheck* list);

  // The MD5 digest of a regular file's bytes as 32 upper-case hex digits; nothing when
  // the file cannot be opened or read, or is no regular file.
  static std::optional<std::string> FileDigest(const std::filesystem::path& path);

  // The file of a record's name below the "Av" folder; nothing for a name that would
  // leave it.
  static std::optional<std::filesystem::path> FilePath(const char (&name)[sizeof(FileCheck::name)]);
};

}  // namespace kv
