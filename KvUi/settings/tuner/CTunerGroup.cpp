/*
 * Holds the browser handlers of one apply or restore run, plus the registry step for TCP receive
 * windows. The constructor fills the first five slots and leaves the rest empty. ApplyHandlers,
 * RestoreHandlers and Report walk the slots in order, skipping empty slots. ApplyOwn and
 * RestoreOwn choose the 9x or NT step from the OS class read once at construction. The 9x step
 * saves the old and new values through record keys under the product key, so the restore can put
 * them back and then delete the records.
 */
#include "KvUi/settings/tuner/CTunerGroup.h"

#include <cstdlib>

#include "KvUi/settings/tuner/CDesktopProxyHandler.h"
#include "KvUi/settings/tuner/CFirefoxHandler.h"
#include "KvUi/settings/tuner/CNetscapeHandlers.h"
#include "KvUi/settings/tuner/TunerRecords.h"
#include "KvUi/shell/ResourceStrings.h"
#include "platform/Paths.h"

namespace kv {
namespace {

// DefaultRcvWindow values below this are raised to it; values at or above it are left alone.
constexpr uint32_t kMinRcvWindow = 8760;

std::string ProductKey() { return std::string("SOFTWARE\\") + ProductId(); }

}  // namespace

CTunerGroup::CTunerGroup() : osClass_(GetOSClass()) {
  ClearTunerItems();
  slots_[0] = std::make_unique<CNetscape4Handler>();
  slots_[1] = std::make_unique<CMozillaHandler>();
  auto ie = std::make_unique<CIEHandler>();
  // ie_ is a non-owning pointer to the slot-2 handler and is valid only while this group lives.
  ie_ = ie.get();
  slots_[2] = std::move(ie);
  // The real browsers and the desktop of this machine, each only when asked for.
  slots_[3] = std::make_unique<CFirefoxHandler>();
  slots_[4] = std::make_unique<CDesktopProxyHandler>();
}

CTunerGroup::~CTunerGroup() = default;

int CTunerGroup::ApplyOwn() { return osClass_ == 1 ? Apply9xTcp() : ApplyNtTcp(); }
int CTunerGroup::RestoreOwn() { return osClass_ == 1 ? Restore9xTcp() : RestoreNtTcp(); }

bool CTunerGroup::ApplyHandlers() {
  bool ok = true;
  for (auto& h : slots_) {
    if (!h || !h->IsPresent()) continue;
    // A failed handler is restored at once and the loop goes on, so one failure does not stop the
    // other handlers from being applied.
    if (!h->Apply()) {
      h->Restore();
      ok = false;
    }
  }
  return ok;
}

bool CTunerGroup::RestoreHandlers() {
  bool ok = true;
  for (auto& h : slots_)
    if (h && h->IsPresent() && !h->Restore()) ok = false;
  return ok;
}

std::string CTunerGroup::Report() const {
  std::string report;
  for (const auto& h : slots_) {
    if (!h || h->Messages().empty()) continue;
    std::string part = FormatResString(1135, {h->VersionCaption(), h->Messages()});
    // Each part is checked on its own. A part that would push the report past 5000 characters is
    // dropped, while later, shorter parts can still be added.
    if (report.size() + part.size() <= 5000) report += part;
  }
  return report;
}

int CTunerGroup::Apply9xTcp() {
  ClearTunerItems();
  auto mstcp = RegistryKey::Open(RegistryHive::LocalMachine, kMstcpKey);
  // No MSTCP key or no DefaultRcvWindow value means there is nothing to tune, so the result is 1.
  if (!mstcp.ok()) return 1;
  auto current = mstcp->GetValue("DefaultRcvWindow");
  if (!current.ok()) return 1;
  // From here on, a failure to create the product key or either record key returns 0.
  if (!RegistryKey::Create(RegistryHive::LocalMachine, ProductKey()).ok()) return 0;
  auto oldKey = CreateRecordKey(RegistryHive::LocalMachine, "", "OldValues", "TCP", true);
  auto newKey = CreateRecordKey(RegistryHive::LocalMachine, "", "NewValues", "TCP", true);
  if (!oldKey.ok() || !newKey.ok()) return 0;
  // Windows 95 reads the value as a DWORD. Other systems read decimal text through strtoul, so
  // "4096" reads as 4096 and unparsable text reads as 0.
  const bool w95 = IsWindows95();
  uint32_t value = 0;
  if (w95) {
    auto d = mstcp->GetDword("DefaultRcvWindow");
    if (!d.ok()) return 1;
    value = *d;
  } else {
    auto text = mstcp->GetString("DefaultRcvWindow");
    if (!text.ok()) return 1;
    value = static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
  }
  ClearTunerItems();
  // For example, 4096 < 8760, so the old value is saved and 8760 is written in the value's own
  // type.
  if (value >= kMinRcvWindow) return 1;
  std::error_code ec = w95 ? SaveAndSetValue(*oldKey, *newKey, *mstcp, "DefaultRcvWindow", REG_DWORD, DwordBytes(kMinRcvWindow))
                           : SaveAndSetValue(*oldKey, *newKey, *mstcp, "DefaultRcvWindow", REG_SZ, StringBytes("8760"));
  if (ec) return 0;
  return mstcp->DeleteValue("DefaultRcvWindow") ? 1 : 257;
}

int CTunerGroup::Restore9xTcp() {
  // Puts back the recorded DefaultRcvWindow when the key opens, then deletes the records whatever
  // happened. The result is always 1.
  if (auto mstcp = RegistryKey::Open(RegistryHive::LocalMachine, kMstcpKey); mstcp.ok())
    RestoreRecordKey(RegistryHive::LocalMachine, "", "TCP", *mstcp, {"DefaultRcvWindow"});
  DeleteRecordKeys(RegistryHive::LocalMachine, "", "TCP");
  DeleteEmptyRecords(RegistryHive::LocalMachine, "");
  return 1;
}

int CTunerGroup::ApplyNtTcp() {
  ClearTunerItems();
  // Only OS class 4 takes this step; every other class returns 1 at once.
  if (osClass_ != 4) return 1;
  auto tcpip = RegistryKey::Open(RegistryHive::LocalMachine, kTcpipKey);
  if (!tcpip.ok()) return 1;
  // The record keys are created for each of the two names that is present; a name missing from the
  // key is skipped.
  for (const char* name : {"GlobalMaxTcpWindowSize", "TcpWindowSize"}) {
    if (!tcpip->QueryValue(name).ok()) continue;
    // The values themselves stay as they are; only the record keys are made.
    if (!RegistryKey::Create(RegistryHive::LocalMachine, ProductKey()).ok()) return 0;
    if (!CreateRecordKey(RegistryHive::LocalMachine, "", "OldValues", "TCP", true).ok()) return 0;
    if (!CreateRecordKey(RegistryHive::LocalMachine, "", "NewValues", "TCP", true).ok()) return 0;
  }
  ClearTunerItems();
  return 1;
}

int CTunerGroup::RestoreNtTcp() {
  if (auto tcpip = RegistryKey::Open(RegistryHive::LocalMachine, kTcpipKey); tcpip.ok())
    RestoreRecordKey(RegistryHive::LocalMachine, "", "TCP", *tcpip, {"GlobalMaxTcpWindowSize", "TcpWindowSize"});
  DeleteRecordKeys(RegistryHive::LocalMachine, "", "TCP");
  DeleteEmptyRecords(RegistryHive::LocalMachine, "");
  return 1;
}

}  // namespace kv
