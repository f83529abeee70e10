#pragma once
// The spyware database as the firewall reads it: the file "db.def" in the product's
// data folder, stored with the two halves of every byte swapped. As text it is records
// ended by "||\r\n", each a name and a value separated by '|'. The section records
// "-exclusions-" and "-ignore-" hold ';'-separated lists; every other record whose name
// does not start with '-' lists program names in its value. A program is listed when
// its lower-cased file name contains a listed name and no name of either section.
//
// The file is looked for at every test until it has been loaded, then at every
// kReloadEvery-th test, and read again only when it is newer. A reload builds new lists
// and swaps them in whole, so tests on other threads never see a half-made list.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvlsp {

class CSpywareDb {
 public:
  static constexpr size_t kMaxFileBytes = 16u << 20;
  static constexpr uint32_t kReloadEvery = 100;

  struct Lists {
    std::vector<std::string> programs;
    std::vector<std::string> exclusions;
    std::vector<std::string> ignored;
  };

  // The database in the product's data folder (looked up at each reload).
  CSpywareDb();
  explicit CSpywareDb(std::filesystem::path file);

  // The lists of the database text (nibbles already swapped back). The text ends at its
  // first zero byte.
  static Lists ParseText(std::string_view text);
  // The lists of the file's bytes as stored.
  static Lists ParseStored(std::string_view stored);
  // Whether the lists name the program file.
  static bool Listed(const Lists& lists, std::string_view fileName);

  // Whether the program is listed; counts the test and reloads when due.
  bool Matches(std::string_view fileName);
  // Reads the file when it is newer than the one loaded (or none was); true when new
  // lists were loaded. A missing, unreadable or oversized file keeps the lists.
  bool Reload();

  std::shared_ptr<const Lists> Current() const;
  // The modification time (nanoseconds since 1970) of the loaded file; 0 before a load.
  int64_t FileTime() const { return fileTime_.load(); }
  // Files read so far (for the reload tests).
  uint32_t Reads() const { return reads_.load(); }

  void LockForFork() {
    reloadLock_.lock();
    listsLock_.lock();
  }
  void UnlockAfterFork() {
    listsLock_.unlock();
    reloadLock_.unlock();
  }

 private:
  std::optional<std::filesystem::path> FilePath() const;

  std::optional<std::filesystem::path> file_;
  std::atomic<uint32_t> callCount_{0};
  std::atomic<int64_t> fileTime_{0};
  std::atomic<uint32_t> reads_{0};
  std::mutex reloadLock_;
  mutable std::mutex listsLock_;
  std::shared_ptr<const Lists> lists_;
};

}  // namespace kvlsp
