#pragma once
// The spyware database "db.def" as the scanner reads it, the classification of found
// entries, and the scan of every auto-start place.
//
// The file is the service's download, stored nibble-swapped in the data folder. As
// text it is records separated by "||\r\n"; a record is a name and a value separated
// by '|' (records of any other field count are skipped). "-version-" holds the
// version, "-exclusions-", "-ignore-" and "-lsps-" item lists; other names starting
// with '-' are skipped; every other record is a signature. Since the file drives
// removals, items that would match nearly everything, folders that name protected
// places and the product's own programs never make anything spyware.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/spyware/CScanEntry.h"
#include "KvUi/spyware/CSpywareSignature.h"
#include "KvUi/spyware/ProtectedPaths.h"
#include "KvUi/spyware/ScanSettings.h"

namespace kv {

// The counts of one scan, in this order.
enum ScanCount : size_t {
  kCountShortcuts = 0,   // autostart files seen
  kCountRunValues,       // Run values, enabled user units and @reboot lines seen
  kCountHelperObjects,   // helper-object keys seen
  kCountToolbarValues,   // toolbar values seen
  kCountProviders,       // spyware providers
  kCountProcesses,       // running processes
  kCountEntries,         // entries found (spyware and other)
  kCountSpyware,         // spyware entries
  kScanCountSize
};
using ScanCounts = std::array<int, kScanCountSize>;

class CSpywareDatabase {
 public:
  static constexpr const char* kFileName = "db.def";
  static constexpr const char* kScanLogName = "scan.log";
  // Far above any real database; a larger file is refused.
  static constexpr size_t kMaxDatabaseBytes = 16u << 20;
  // Message 142: the database is missing.
  static constexpr uint32_t kMissingDatabaseMessage = 142;

  using MessageHandler = std::function<void(uint32_t id)>;

  // The folder of "db.def" and "scan.log" (the data folder).
  explicit CSpywareDatabase(std::filesystem::path programFolder);

  // Reads "db.def" when its time is later than that of the loaded copy (or cannot be
  // read). False when it could not be loaded: the lists loaded before stay, and
  // message 142 is shown, once until a database was loaded again.
  bool LoadIfNewer();
  // Replaces every list by the records of the text. False (and nothing changed) for a
  // text above kMaxDatabaseBytes.
  bool Parse(std::string_view text);

  bool IsIgnored(const CScanEntry& entry) const;
  bool IsListedProvider(const CScanEntry& entry) const;
  // True for spyware; the entry then holds the signature's name and the folder pattern
  // that matched.
  bool Classify(CScanEntry& entry) const;
  // The name of the first signature that matches the path; empty when none.
  std::string NameForPath(std::string_view path) const;
  // True when the entry's program is one of the product's own files.
  bool IsOwnProgram(const CScanEntry& entry) const;

  // Walks every auto-start place and the running processes. True when "scan.log"
  // could be opened for writing (the caller's full-rights flag).
  bool Scan(CScanEntryList& spyware, CScanEntryList& other, ScanCounts& counts, bool saveLog);

  int Version() const { return version_; }
  const std::vector<CSpywareSignature>& Signatures() const { return signatures_; }
  const std::optional<CSpywareSignature>& Exclusions() const { return exclusions_; }
  const std::optional<CSpywareSignature>& IgnoreList() const { return ignore_; }
  const std::optional<CSpywareSignature>& ProviderList() const { return providers_; }
  // Items left out by the last parse, as "record: item" (also in the program's log).
  const std::vector<std::string>& DroppedItems() const { return dropped_; }
  const std::filesystem::path& ProgramFolder() const { return folder_; }

  ScanSettings& Settings() { return settings_; }
  // How message 142 is shown; the default asks the prompt service.
  void SetMessageHandler(MessageHandler handler) { message_ = std::move(handler); }

 private:
  std::filesystem::path folder_;
  int64_t lastWriteTime_ = 0;  // nanoseconds since 1970 of the loaded file
  int version_ = -1;
  std::vector<CSpywareSignature> signatures_;
  std::optional<CSpywareSignature> exclusions_, ignore_, providers_;
  std::vector<std::string> dropped_;
  ScanSettings settings_;
  MessageHandler message_;
  bool missing_told_ = false;  // message 142 was shown since the last loaded database
  std::optional<ProtectedPaths> protected_;  // made at the first folder item
};

}  // namespace kv
