/*
 * Reads the settings record from the product key and its "\Av" subkey, finds which fields of a
 * fresh record differ from the caller's, and writes the two Av download fields back.
 * CheckChangedParameters builds the fresh record from two sources: ParentalControlActive comes
 * from the policy, read under the policy lock, and the rest comes from the registry. It then
 * copies any differences into the caller's record. SaveChangedParameters loads the stored values
 * first and writes only when the caller's AvLastDownload or AvForceDownload differs. Each value is
 * read or written on its own, so one failure does not stop the others.
 */
#include "kvrclnt/SettingsRecordLoader.h"

#include <cstring>
#include <mutex>

#include "common/CUiRegistry.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/CPControlPolicy.h"

namespace kv {
namespace {

// Longest key path taken from a caller.
constexpr size_t kMaxKeyPathBytes = 1024;

// Any nonzero DWORD counts as true. A read that throws CUiRegException leaves the field as it was,
// which is the record's default in both exports.
void ReadBool(CUiRegistry& key, const char* name, bool& field) {
  try {
    field = key.GetDword(name) != 0;
  } catch (const CUiRegException&) {
  }
}

// The DWORD is cast to int32_t, so values from 2^31 up come out negative: 0xFFFFFFFF reads as -1.
void ReadInt(CUiRegistry& key, const char* name, int32_t& field) {
  try {
    field = static_cast<int32_t>(key.GetDword(name));
  } catch (const CUiRegException&) {
  }
}

// Assigns only when the value differs, and reports whether it did.
template <typename T>
bool Copy(const T& fresh, T& field) {
  if (fresh == field) return false;
  field = fresh;
  return true;
}

}  // namespace

// Load never touches ParentalControlActive, so CheckChangedParameters sets it before calling.
bool SettingsRecordLoader::Load(const std::string& keyPath, SettingsRecord& r) {
  CUiRegistry key(0);
  if (!key.Open(keyPath, false)) return false;
  ReadBool(key, "AdsRemoval", r.AdsRemoval);
  ReadBool(key, "KillPopups", r.KillPopups);
  ReadBool(key, "DetailedStatus", r.DetailedStatus);
  ReadInt(key, "Aggressiveness", r.Aggressiveness);
  ReadInt(key, "CT", r.CT);
  ReadBool(key, "CheckUpdates", r.CheckUpdates);
  ReadInt(key, "ImageLoss", r.ImageLoss);
  ReadBool(key, "StopAnimation", r.StopAnimation);
  ReadBool(key, "MaximumPrivacy", r.MaximumPrivacy);
  ReadBool(key, "StopFlashAnimation", r.StopFlashAnimation);
  ReadBool(key, "EnableAcceleration", r.EnableAcceleration);
  ReadBool(key, "AccelerateFtp", r.AccelerateFtp);
  key.Close();
  CUiRegistry av(0);
  // The subkey is optional. When it does not open, Load still returns true with the three Av
  // fields untouched.
  if (av.Open(keyPath + "\\Av", false)) {
    ReadInt(av, "AvDownloadInterval", r.AvDownloadInterval);
    ReadInt(av, "AvLastDownload", r.AvLastDownload);
    ReadBool(av, "AvForceDownload", r.AvForceDownload);
  }
  return true;
}

// The steps use |= and not ||, so every Copy runs. With || the fields after the first difference
// would not be copied.
bool SettingsRecordLoader::CopyChanged(const SettingsRecord& f, SettingsRecord& r) {
  bool changed = false;
  changed |= Copy(f.AdsRemoval, r.AdsRemoval);
  changed |= Copy(f.KillPopups, r.KillPopups);
  changed |= Copy(f.DetailedStatus, r.DetailedStatus);
  changed |= Copy(f.CheckUpdates, r.CheckUpdates);
  changed |= Copy(f.Aggressiveness, r.Aggressiveness);
  changed |= Copy(f.CT, r.CT);
  changed |= Copy(f.ImageLoss, r.ImageLoss);
  changed |= Copy(f.StopAnimation, r.StopAnimation);
  changed |= Copy(f.MaximumPrivacy, r.MaximumPrivacy);
  changed |= Copy(f.StopFlashAnimation, r.StopFlashAnimation);
  changed |= Copy(f.EnableAcceleration, r.EnableAcceleration);
  changed |= Copy(f.AccelerateFtp, r.AccelerateFtp);
  changed |= Copy(f.ParentalControlActive, r.ParentalControlActive);
  changed |= Copy(f.AvDownloadInterval, r.AvDownloadInterval);
  changed |= Copy(f.AvLastDownload, r.AvLastDownload);
  changed |= Copy(f.AvForceDownload, r.AvForceDownload);
  return changed;
}

// AvDownloadInterval is not written. AvLastDownload goes through uint32_t, keeping its bits, so -1
// is stored as 0xFFFFFFFF and ReadInt reads it back as -1.
bool SettingsRecordLoader::SaveAv(const std::string& keyPath, const SettingsRecord& r) {
  CUiRegistry av(0);
  if (!av.Open(keyPath + "\\Av", false)) return false;
  bool ok = true;
  try {
    av.SetDword("AvLastDownload", static_cast<uint32_t>(r.AvLastDownload));
  } catch (const CUiRegException&) {
    ok = false;
  }
  // This write is tried even when the first one threw.
  try {
    av.SetDword("AvForceDownload", r.AvForceDownload ? 1u : 0u);
  } catch (const CUiRegException&) {
    ok = false;
  }
  return ok;
}

}  // namespace kv

// --- exports ---

using namespace kv;

extern "C" {

KVRCLNT_API bool CheckChangedParameters(SettingsRecord* record, const char* productId) {
  return Guarded(false, [&] {
    if (!record) return false;
    SettingsRecord fresh;
    auto& app = CKvrclntApp::Get();
    app.SetProductId(productId);
    {
      std::lock_guard<std::mutex> lock(app.PolicyLock());
      CPControlPolicy& policy = app.Policy();
      policy.Reload(productId);
      (void)policy.SettingsOK(true);
      // && binds tighter than ?:, so the flag is 1 only when both policy checks hold.
      fresh.ParentalControlActive = policy.IsSiteFilterEnabled() && policy.IsEnabledForCurrentUser() ? 1 : 0;
    }
    // When the product key does not open, the caller's record is left unchanged.
    if (!SettingsRecordLoader::Load(app.ProductKeyPath(), fresh)) return false;
    return SettingsRecordLoader::CopyChanged(fresh, *record);
  });
}

KVRCLNT_API bool SaveChangedParameters(SettingsRecord* record, const char* keyPath) {
  return Guarded(false, [&] {
    if (!record) return false;
    auto& app = CKvrclntApp::Get();
    // strnlen scans at most kMaxKeyPathBytes + 1 bytes. A longer or empty path is ignored, and the
    // path set earlier is used.
    if (keyPath && keyPath[0] != '\0' && ::strnlen(keyPath, kMaxKeyPathBytes + 1) <= kMaxKeyPathBytes)
      app.SetProductKeyPath(keyPath);
    const std::string path = app.ProductKeyPath();
    SettingsRecord stored;
    if (!SettingsRecordLoader::Load(path, stored)) return false;
    // Nothing is written when both Av fields already match the registry, and that counts as
    // success.
    if (stored.AvLastDownload == record->AvLastDownload && stored.AvForceDownload == record->AvForceDownload)
      return true;
    return SettingsRecordLoader::SaveAv(path, *record);
  });
}

}  // extern "C"
