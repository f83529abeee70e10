#pragma once
// The stored records of the user interface: the settings (CSettings), the machine-wide
// status text (CStatus) and the per-user one (CUserStatus). Each loads and saves
// itself below the product key; every value is read or written in its own guarded
// step, and a failed step only marks the record as failed.
#include <cstdint>
#include <string>

namespace kv {

class CRecord {
 public:
  virtual ~CRecord() = default;
  // Set by the last load or save when one of its steps failed.
  virtual bool IsFailed() const { return failed_; }

 protected:
  bool failed_ = false;
};

// The machine flag of Load and Save: HKEY_LOCAL_MACHINE for 1, HKEY_CURRENT_USER for 0.
inline constexpr int kMachineRoot = 1;
inline constexpr int kUserRoot = 0;

class CSettings : public CRecord {
 public:
  CSettings();  // the defaults

  // Opens the product key of the chosen root without creating it; false (and failed)
  // when it does not open. "Adv" lies under the chosen root, "Spyware" always under
  // HKEY_LOCAL_MACHINE; both are created by a save.
  bool Save(const std::string& keyPath, int machine);
  bool Load(const std::string& keyPath, int machine);

  int32_t AdsRemoval;
  int32_t KillPopups;
  int32_t DetailedStatus;
  int32_t CheckUpdates;
  int32_t Aggressiveness;
  int32_t PopupAggress;
  int32_t CT;
  int32_t ImageLoss;
  int32_t StopAnimation;
  int32_t MaximumPrivacy;
  int32_t StopFlashAnimation;
  int32_t BlockSoundEnable;
  int32_t Adv110;
  int32_t Adv143;
  int32_t Adv25;
  int32_t Adv119;
  int32_t EnableAcceleration;
  int32_t AccelerateFtp;
  int32_t SLog;
  int32_t PeriodicScan;
  int32_t FwKill;
  int32_t TLog;
};

class CStatus : public CRecord {
 public:
  CStatus();

  // The status text as REG_SZ "Status"; the key is opened, never created. Save
  // swallows a failed write; Load marks the record failed and keeps the text.
  virtual bool Save(const std::string& keyPath, int machine);
  virtual bool Load(const std::string& keyPath, int machine);

  // Stores a new speed and rebuilds the speed text; `changed` says whether it differed.
  void SetSpeed(int speed, bool& changed);

  int suppressedPopups = 0;  // not stored
  std::string speedText;
  std::string statusText = "Not installed";
  int speed = 0;
  std::string speedFormat;

 protected:
  bool SaveValue(const std::string& keyPath, int machine, const char* valueName);
  bool LoadValue(const std::string& keyPath, int machine, const char* valueName);
};

class CUserStatus : public CStatus {
 public:
  CUserStatus();
  // The same with the value "State".
  bool Save(const std::string& keyPath, int machine) override;
  bool Load(const std::string& keyPath, int machine) override;
};

}  // namespace kv
