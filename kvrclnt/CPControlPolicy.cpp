/*
 * Loads one snapshot of parental-control data for the running account into memory and answers the
 * exported questions from it; each export that reads the policy takes the application's policy
 * lock, builds the policy on first use and turns any exception into a fixed fallback result.
 */
#include "kvrclnt/CPControlPolicy.h"

#include <cstring>

#include "common/SiteHost.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

namespace kv {

CPControlPolicy::CPControlPolicy() : productKeyName_(ProductId()) {}

void CPControlPolicy::Reload(const char* productId) {
  // An id that is empty, longer than kMaxKeyNameBytes or holds a backslash is ignored, and the
  // previous key name stays.
  if (productId && productId[0] != '\0' && ::strnlen(productId, kMaxKeyNameBytes + 1) <= kMaxKeyNameBytes &&
      !std::strchr(productId, '\\'))
    productKeyName_ = productId;
  // The scheme and the records from one state of the store.
  auto view = RegistryTransaction::Begin(RegistryHive::LocalMachine, RegistryTransaction::Mode::kRead);
  scheme_ = PControlStore::DetectScheme(productKeyName_);
  // Cleared first, so values the store lacks read as the defaults and nothing of the previous load
  // survives.
  data_ = PControlData{};
  PControlStore(productKeyName_, scheme_).LoadCurrentUser(data_, CurrentAccountName());
}

bool CPControlPolicy::IsEnabledForCurrentUser() const {
  // Only Enabled equal to 1 turns it on; Type 0 then applies it to every account, and any other
  // Type only to an account whose record has a nonzero Enforce.
  if (data_.Enabled != 1) return false;
  if (data_.Type == 0) return true;
  const PControlUser* user = data_.CurrentRecord();
  return user && user->Enforce != 0;
}

bool CPControlPolicy::CanBrowse() const {
  const PControlUser* user = data_.CurrentRecord();
  // Browsing is refused only when the policy is in force and the account's record denies it; a
  // missing record allows it.
  return !(IsEnabledForCurrentUser() && user && user->DenyBrowsing != 0);
}

bool CPControlPolicy::CanLoadPicsFromOtherDomains() const {
  const PControlUser* user = data_.CurrentRecord();
  // Unlike CanBrowse, a policy in force with no record for the account refuses pictures.
  return !IsEnabledForCurrentUser() || (user && user->AllowPics != 0);
}

int CPControlPolicy::GetPolicyType() const {
  const PControlUser* user = data_.CurrentRecord();
  return user ? user->PolicyType : 1;
}

int CPControlPolicy::CheckSite(const char* address, int listKind) const {
  const PControlUser* user = data_.CurrentRecord();
  if (!user || !address) return 0;
  const std::string host = NormalizeSiteHost(address);
  if (host.empty()) return 0;
  for (const auto& site : user->Sites) {
    // Entries of other list kinds are skipped; a Domain entry also matches hosts below it, while
    // any other entry must equal the host.
    if (site.PolicyType != listKind) continue;
    const std::string entry = NormalizeSiteHost(site.Host);
    if (site.Domain != 0 ? IsHostInDomain(host, entry) : host == entry) return 1;
  }
  return 0;
}

bool CPControlPolicy::SettingsOK(bool recompute) {
  if (recompute) intact_ = PControlStore(productKeyName_, scheme_).IsIntact();
  return intact_;
}

bool BelongsToDomainHost(const char* domain, const char* address) {
  if (!domain || !address) return false;
  return IsHostInDomain(NormalizeSiteHost(address), NormalizeSiteHost(domain));
}

}  // namespace kv

// --- exports ---

using namespace kv;

extern "C" {

KVRCLNT_API bool IsParentalControlEnabled(void) {
  return Guarded(false, [] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().IsEnabledForCurrentUser();
  });
}

KVRCLNT_API bool CanBrowse(void) {
  return Guarded(true, [] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().CanBrowse();
  });
}

KVRCLNT_API bool CanLoadPicsFromOtherDomains(void) {
  return Guarded(true, [] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().CanLoadPicsFromOtherDomains();
  });
}

KVRCLNT_API int GetPolicyType(void) {
  return Guarded(1, [] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().GetPolicyType();
  });
}

KVRCLNT_API int CheckSite(const char* address, int listKind) {
  return Guarded(0, [&] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().CheckSite(address, listKind);
  });
}

KVRCLNT_API bool BelongsToDomain(const char* domain, const char* address) {
  // Touches no policy state, so it takes no lock.
  return Guarded(false, [&] { return BelongsToDomainHost(domain, address); });
}

KVRCLNT_API bool PControlSettingsOK(bool recompute) {
  return Guarded(false, [&] {
    auto& app = CKvrclntApp::Get();
    std::lock_guard<std::mutex> lock(app.PolicyLock());
    return app.Policy().SettingsOK(recompute);
  });
}

}  // extern "C"
