#pragma once
// The spyware database as the firewall reads it: the file "db.def" in the product's
// data folder, stored with the two halves of every byte swapped. As text it is records
// ended by "||\r\n", each a name and a value separated by '|'. The section records
// "-exclusions-" and "-ignore-" hold ';'-separated lists; every other record whose name
// does not start with '-' lists program names in its value.
//
// An item names a whole program: it matches a program file name that equals it without
// regard to case, a trailing ".exe" on either side not counting ("spy" lists "spy" and
// "SPY.EXE", never "spyware" or "curl"). An item with '*' or '?' is a pattern over the
// whole name: '*' stands for any run of characters, '?' for one ("spy*" lists
// "spyware"; '*' alone lists every program). An item with '/' or '\' names a folder or path, which the firewall never
// sees: it lists nothing here. A program is listed when an item of the programs names
// it and no item of either section does.
//
// The file is looked at when first needed and then at most once a second, and read
// again when its change time, size or identity differ from the file loaded (a file
// replaced by rename, or one restored with an older modification time, is read). A
// reload builds new lists and swaps them in whole, so tests on other threads never see
// a half-made list.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kvlsp {

class CSpywareDb {
 public:
  static constexpr size_t kMaxFileBytes = 16u << 20;
  static constexpr uint64_t kLookEveryMs = 1000;

  // The items of one list as they are tested: whole names and patterns.
  class Names {
   public:
    void Add(std::string_view item);
    // `name` already in the form Normalize gives.
    bool Has(const std::string& name) const;

   private:
    std::unordered_set<std::string> exact_;
    std::vector<std::string> patterns_;
  };

  struct Lists {
    // The items as the file gives them, lower-cased.
    std::vector<std::string> programs;
    std::vector<std::string> exclusions;
    std::vector<std::string> ignored;
    Names programNames, exclusionNames, ignoredNames;
  };

  // The database in the product's data folder (looked up at each reload).
  CSpywareDb();
  explicit CSpywareDb(std::filesystem::path file);

  // The lists of the database text (nibbles already swapped back). The text ends at its
  // first zero byte.
  static Lists ParseText(std::string_view text);
  // The lists of the file's bytes as stored.
  static Lists ParseStored(std::string_view stored);
  // A program file name or an item as compared: lower-cased, without a trailing ".exe".
  static std::string Normalize(std::string_view name);
  // Whether the lists name the program file.
  static bool Listed(const Lists& lists, std::string_view fileName);

  // Whether the program is listed; looks at the file when due.
  bool Matches(std::string_view fileName);
  // Reads the file when it is not the one loaded (or none was); true when new lists
  // were loaded. A missing, unreadable or oversized file keeps the lists.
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
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;
    int64_t changed = 0;   // ctime, ns
    int64_t modified = 0;  // mtime, ns
    bool operator==(const Identity&) const = default;
  };
  std::optional<std::filesystem::path> FilePath() const;

  std::optional<std::filesystem::path> file_;
  // Monotonic ms of the last look plus one; 0: never looked.
  std::atomic<uint64_t> lookedAt_{0};
  std::atomic<int64_t> fileTime_{0};
  std::atomic<uint32_t> reads_{0};
  std::mutex reloadLock_;
  std::optional<Identity> loaded_;  // under reloadLock_
  mutable std::mutex listsLock_;
  std::shared_ptr<const Lists> lists_;
};

}  // namespace kvlsp
