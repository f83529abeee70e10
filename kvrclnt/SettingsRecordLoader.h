#pragma once
// The settings record from the registry: values of the product key and of its subkey
// "\Av", each read on its own so that a missing or wrongly typed one keeps its default.
#include <string>

#include "kvrclnt/include/kvrclnt.h"

namespace kv {

class SettingsRecordLoader {
 public:
  // Loads the record from the key path. False when the product key does not open;
  // a missing "\Av" subkey leaves its three fields at their defaults.
  static bool Load(const std::string& keyPath, SettingsRecord& record);
  // Copies every field that differs from `fresh` into `record`; true when any did.
  static bool CopyChanged(const SettingsRecord& fresh, SettingsRecord& record);
  // Writes AvLastDownload and AvForceDownload into "<keyPath>\Av" (opened without
  // creating it). True only when both writes succeeded.
  static bool SaveAv(const std::string& keyPath, const SettingsRecord& record);
};

}  // namespace kv
