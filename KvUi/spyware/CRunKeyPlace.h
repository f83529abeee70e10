#pragma once
// The Run keys of the registry: HKEY_LOCAL_MACHINE (machine-wide) and
// HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Run". Only REG_SZ values
// make entries; every value is counted.
#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

class CRunKeyPlace : public CAutoStartPlace {
 public:
  static constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static constexpr size_t kMaxValueName = 128;
  static constexpr size_t kMaxCommandBytes = 2048;

  void Scan(CScanContext& context) override;
};

}  // namespace kv
