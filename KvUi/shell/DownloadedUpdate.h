#pragma once
// The update program that this copy of the user interface downloaded and checked
// itself. The download worker records it; the update start (code -1300) runs a file
// only when it is the recorded one, unchanged since: any other -1300 is ignored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kv {

class DownloadedUpdate {
 public:
  // "update.exe" in the folder "updates" of the data folder.
  static std::filesystem::path DefaultPath();

  // Records a complete download as it is on disk now: its path, size and MD5 digest.
  // False (and no record) when the file is not a regular file of `size` bytes.
  static bool Record(const std::filesystem::path& file, uint64_t size);
  // Forgets any record (the file was replaced or removed).
  static void Forget();
  // True while a record exists (the file is not checked again here).
  static bool HasRecord();

  // The recorded file, when it still has the recorded size and digest; the record is
  // used up either way, so a second call gives nothing.
  static std::optional<std::filesystem::path> TakeChecked();
};

}  // namespace kv
