/*
 * Reads and writes the three stored records (settings, machine status, per-user status) through
 * CUiRegistry; each registry exception becomes a failed step instead of escaping. CSettings walks
 * tables that pair value names with member pointers, then the "Adv" and "Spyware" subkeys; failed
 * steps set failed_, while the call still returns true once the main key has opened. CStatus also
 * builds the connection-speed text, and CUserStatus reuses the string load and save of CStatus
 * under the value "State".
 */
#include "KvUi/settings/CRecord.h"

#include <cstdio>

#include "KvUi/settings/ModelStrings.h"
#include "common/CUiRegistry.h"

namespace kv {
namespace {

constexpr int kHklm = 0;
constexpr int kHkcu = 2;

// The machine root maps to HKEY_LOCAL_MACHINE; every other value, the user root included, maps to
// HKEY_CURRENT_USER.
int RootOf(int machine) { return machine == kMachineRoot ? kHklm : kHkcu; }

std::string SubKey(const std::string& keyPath, const char* name) { return keyPath + "\\" + name; }

// One guarded step: false when the registry threw.
template <typename F>
bool Guarded(F&& step) {
  // Only CUiRegException is caught; any other exception passes through to the caller.
  try {
    step();
    return true;
  } catch (const CUiRegException&) {
    return false;
  }
}

struct DwordField {
  const char* name;
  int32_t CSettings::*field;
};

// Save order of the product key's values; the last two are written as 0 or 1.
constexpr DwordField kSaveOrder[] = {
    {"AdsRemoval", &CSettings::AdsRemoval},         {"KillPopups", &CSettings::KillPopups},
    {"PopupAggress", &CSettings::PopupAggress},     {"DetailedStatus", &CSettings::DetailedStatus},
    {"Aggressiveness", &CSettings::Aggressiveness}, {"CheckUpdates", &CSettings::CheckUpdates},
    {"CT", &CSettings::CT},                         {"ImageLoss", &CSettings::ImageLoss},
    {"MaximumPrivacy", &CSettings::MaximumPrivacy}, {"StopAnimation", &CSettings::StopAnimation},
    {"StopFlashAnimation", &CSettings::StopFlashAnimation},
    {"BlockSoundEnable", &CSettings::BlockSoundEnable},
    {"AccelerateFtp", &CSettings::AccelerateFtp},   {"EnableAcceleration", &CSettings::EnableAcceleration},
};

// Holds the same names as the save table; each value is read by its name, so the order only sets
// the sequence of reads.
constexpr DwordField kLoadOrder[] = {
    {"AdsRemoval", &CSettings::AdsRemoval},         {"KillPopups", &CSettings::KillPopups},
    {"PopupAggress", &CSettings::PopupAggress},     {"DetailedStatus", &CSettings::DetailedStatus},
    {"Aggressiveness", &CSettings::Aggressiveness}, {"CheckUpdates", &CSettings::CheckUpdates},
    {"CT", &CSettings::CT},                         {"ImageLoss", &CSettings::ImageLoss},
    {"StopAnimation", &CSettings::StopAnimation},   {"MaximumPrivacy", &CSettings::MaximumPrivacy},
    {"StopFlashAnimation", &CSettings::StopFlashAnimation},
    {"BlockSoundEnable", &CSettings::BlockSoundEnable},
    {"EnableAcceleration", &CSettings::EnableAcceleration}, {"AccelerateFtp", &CSettings::AccelerateFtp},
};

constexpr DwordField kSpywareSaveOrder[] = {
    {"FwKill", &CSettings::FwKill}, {"PeriodicScan", &CSettings::PeriodicScan},
    {"SLog", &CSettings::SLog},     {"TLog", &CSettings::TLog},
};
constexpr DwordField kSpywareLoadOrder[] = {
    {"SLog", &CSettings::SLog},                 {"FwKill", &CSettings::FwKill},
    {"PeriodicScan", &CSettings::PeriodicScan}, {"TLog", &CSettings::TLog},
};

// For example, a stored ImageLoss of 7 becomes 4 and a CT of -1 becomes 0.
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

CSettings::CSettings()
    : AdsRemoval(1), KillPopups(1), DetailedStatus(1), CheckUpdates(0), Aggressiveness(75), PopupAggress(1),
      CT(1), ImageLoss(1), StopAnimation(0), MaximumPrivacy(1), StopFlashAnimation(0), BlockSoundEnable(0),
      Adv110(0), Adv143(0), Adv25(0), Adv119(0), EnableAcceleration(1), AccelerateFtp(0), SLog(0),
      PeriodicScan(0), FwKill(1), TLog(0) {}

bool CSettings::Save(const std::string& keyPath, int machine) {
  // Reset on each call, so failed_ describes only the latest Save.
  failed_ = false;
  CUiRegistry key(RootOf(machine));
  if (!key.Open(keyPath, false)) {
    failed_ = true;
    return false;
  }
  for (const auto& f : kSaveOrder) {
    int32_t v = this->*f.field;
    // The two acceleration switches are stored as 0 or 1: a field holding 5 is written as 1.
    if (f.field == &CSettings::AccelerateFtp || f.field == &CSettings::EnableAcceleration) v = v != 0;
    if (!Guarded([&] { key.SetDword(f.name, static_cast<uint32_t>(v)); })) failed_ = true;
  }

  CUiRegistry adv(RootOf(machine));
  if (adv.Open(SubKey(keyPath, "Adv"), true)) {
    // "110" and "143" share one guarded step: if writing "110" throws, "143" is not written.
    if (!Guarded([&] {
          adv.SetDword("110", static_cast<uint32_t>(Adv110));
          adv.SetDword("143", static_cast<uint32_t>(Adv143));
        }))
      failed_ = true;
    if (!Guarded([&] { adv.SetDword("25", static_cast<uint32_t>(Adv25)); })) failed_ = true;
    if (!Guarded([&] { adv.SetDword("119", static_cast<uint32_t>(Adv119)); })) failed_ = true;
    adv.Close();
  }

  // The spyware subkey always lives under HKEY_LOCAL_MACHINE, whatever root the record was given.
  CUiRegistry spyware(kHklm);
  if (spyware.Open(SubKey(keyPath, "Spyware"), true)) {
    for (const auto& f : kSpywareSaveOrder)
      if (!Guarded([&] { spyware.SetDword(f.name, static_cast<uint32_t>(this->*f.field)); })) failed_ = true;
    spyware.Close();
  }
  key.Close();
  return true;
}

bool CSettings::Load(const std::string& keyPath, int machine) {
  failed_ = false;
  CUiRegistry key(RootOf(machine));
  if (!key.Open(keyPath, false)) {
    failed_ = true;
    return false;
  }
  for (const auto& f : kLoadOrder) {
    // On a failed read the field keeps its previous value (the default or the last load) and the
    // loop moves on to the next name.
    if (!Guarded([&] { this->*f.field = static_cast<int32_t>(key.GetDword(f.name)); })) {
      failed_ = true;
      continue;
    }
    // Clamping happens only after a successful read, so out-of-range stored values never reach the
    // fields.
    if (f.field == &CSettings::CT) CT = Clamp(CT, 0, 2);
    if (f.field == &CSettings::ImageLoss) ImageLoss = Clamp(ImageLoss, 0, 4);
  }

  // Failures below "Adv" leave the fields and do not mark the record.
  CUiRegistry adv(RootOf(machine));
  if (adv.Open(SubKey(keyPath, "Adv"), false)) {
    // If "110" cannot be read, "143" is not read either and both keep their values.
    Guarded([&] {
      Adv110 = static_cast<int32_t>(adv.GetDword("110"));
      Adv143 = static_cast<int32_t>(adv.GetDword("143"));
    });
    Guarded([&] { Adv25 = static_cast<int32_t>(adv.GetDword("25")); });
    Guarded([&] { Adv119 = static_cast<int32_t>(adv.GetDword("119")); });
  }

  CUiRegistry spyware(kHklm);
  if (spyware.Open(SubKey(keyPath, "Spyware"), false)) {
    for (const auto& f : kSpywareLoadOrder)
      if (!Guarded([&] { this->*f.field = static_cast<int32_t>(spyware.GetDword(f.name)); })) failed_ = true;
  }
  return true;
}

CStatus::CStatus() : speedFormat(model_strings::kSpeedFormat) {
  if (speed != 0) {
    char text[64];
    // Rounds to the nearest thousand-unit step: 1536 gives (1536 + 512) / 1024 = 2.
    std::snprintf(text, sizeof text, speedFormat.c_str(), (speed + 512) / 1024);
    speedText = text;
  } else {
    speedText = model_strings::kCheckLater;
  }
}

void CStatus::SetSpeed(int newSpeed, bool& changed) {
  changed = false;
  // Changed stays false for an equal speed, and the text is not rebuilt.
  if (newSpeed == speed) return;
  speed = newSpeed;
  changed = true;
  if (speed != 0) {
    char text[64];
    // In 64 bits: a speed near INT_MAX must not overflow the rounding.
    std::snprintf(text, sizeof text, speedFormat.c_str(), static_cast<int>((int64_t{speed} + 512) / 1024));
    speedText = text;
  } else {
    speedText = model_strings::kCheckLater;
  }
  // Above 200000 the broadband text replaces the number, e.g. 300000 shows the broadband text, not
  // 293.
  if (speed > 200000) speedText = model_strings::kBroadband;
}

bool CStatus::SaveValue(const std::string& keyPath, int machine, const char* valueName) {
  CUiRegistry key(RootOf(machine));
  if (!key.Open(keyPath, false)) return false;
  // The result only tells whether the key opened; a failed write is neither returned nor recorded
  // in failed_.
  Guarded([&] { key.SetString(valueName, statusText); });
  return true;
}

bool CStatus::LoadValue(const std::string& keyPath, int machine, const char* valueName) {
  CUiRegistry key(RootOf(machine));
  if (!key.Open(keyPath, false)) {
    failed_ = true;
    return false;
  }
  // A missing or unreadable value keeps the previous text and sets failed_; the call still returns
  // true.
  if (!Guarded([&] { statusText = key.GetString(valueName); })) failed_ = true;
  return true;
}

bool CStatus::Save(const std::string& keyPath, int machine) { return SaveValue(keyPath, machine, "Status"); }
bool CStatus::Load(const std::string& keyPath, int machine) { return LoadValue(keyPath, machine, "Status"); }

// A user with no stored "State" yet counts as disabled.
CUserStatus::CUserStatus() { statusText = model_strings::kDisabled; }

// The per-user key is the user's own: it is made when missing, or "Enabled" would be
// lost for a user who has none yet.
bool CUserStatus::Save(const std::string& keyPath, int machine) {
  // Only the per-user root is opened with creation; SaveValue then reopens the now-existing key
  // without it.
  if (machine == kUserRoot) {
    CUiRegistry key(kHkcu);
    if (!key.Open(keyPath, true)) return false;
  }
  return SaveValue(keyPath, machine, "State");
}
bool CUserStatus::Load(const std::string& keyPath, int machine) { return LoadValue(keyPath, machine, "State"); }

}  // namespace kv
