#pragma once
// A place from which programs start by themselves (the autostart folders, Run keys,
// enabled user units, the crontab, browser extensions, providers). Each place finds
// its own entries; the remover asks the same place to take them away and back.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KvUi/spyware/CSpywareDatabase.h"

namespace kv {

// What one scan collects: entries sorted by the database, and the counts.
class CScanContext {
 public:
  CScanContext(const CSpywareDatabase& database, CScanEntryList& spyware, CScanEntryList& other,
               ScanCounts& counts, const ScanSettings& settings)
      : settings(settings), database_(database), spyware_(spyware), other_(other), counts_(counts) {}

  // An entry of a start-up place: ignored entries are dropped, spyware and the rest go
  // to their lists.
  void Offer(CScanEntry entry);
  // An entry whose program is not there: it starts nothing and is no spyware, but it is
  // listed with the other entries (unless ignored), so that the user sees it and can
  // remove it.
  void OfferWithoutProgram(CScanEntry entry);
  // A provider: kept (as spyware, and counted) only when the provider list names it.
  void OfferProvider(CScanEntry entry);
  void Count(ScanCount which, int n = 1) { counts_[which] += n; }

  const ScanSettings& settings;

 private:
  const CSpywareDatabase& database_;
  CScanEntryList& spyware_;
  CScanEntryList& other_;
  ScanCounts& counts_;
};

class CAutoStartPlace {
 public:
  virtual ~CAutoStartPlace();
  // Adds what the place holds, machine-wide first, then the user's.
  virtual void Scan(CScanContext& context) = 0;
};

// The start of a file the places read: at most `cap` bytes; empty when the file cannot
// be read or is larger.
std::string ReadPlaceFile(const std::filesystem::path& file, size_t cap);

// The places in the order a scan walks them (processes come after them).
std::vector<std::unique_ptr<CAutoStartPlace>> MakeAutoStartPlaces();

}  // namespace kv
