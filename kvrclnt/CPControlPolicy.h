#pragma once
// The parental-control policy as this process sees it: read from the store on first
// use, reloaded by CheckChangedParameters, answered from memory. A missing store or
// missing values leave the defaults (parental control off).
#include <string>

#include "common/PControlData.h"
#include "common/PControlStore.h"

namespace kv {

class CPControlPolicy {
 public:
  CPControlPolicy();

  // Reloads from the store of the product id (the last one given when null or empty).
  void Reload(const char* productId);

  // In force for the account running this process.
  bool IsEnabledForCurrentUser() const;
  bool CanBrowse() const;
  bool CanLoadPicsFromOtherDomains() const;
  // The current record's list kind; 1 (the list of blocked sites, which then is empty)
  // when no record applies to this account.
  int GetPolicyType() const;
  // 1 when a site of the current record's list `listKind` matches the address.
  int CheckSite(const char* address, int listKind) const;
  // The site filter switch of the store.
  bool IsSiteFilterEnabled() const { return data_.SFEnabled != 0; }

  // With recompute set, runs the integrity check and keeps its answer; returns the
  // kept answer (true before the first check).
  bool SettingsOK(bool recompute);

 private:
  std::string productKeyName_;
  PcsScheme scheme_ = PcsScheme::kCurrent;
  PControlData data_;
  bool intact_ = true;
};

// True when the host of `domain` is the host of `address` or a domain above it.
bool BelongsToDomainHost(const char* domain, const char* address);

}  // namespace kv
