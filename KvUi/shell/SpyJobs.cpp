#include "KvUi/shell/SpyJobs.h"

#include "KvUi/shell/CKvInetSpy.h"
#include "common/Brand.h"

namespace kv {

CSpyJob::CSpyJob(CKvInetSpy& owner, std::string name, int period_ms)
    : owner_(owner), name_(std::move(name)), period_(period_ms) {}

CSpyJob::~CSpyJob() = default;

bool CSpyJob::IsDue() {
  if (running) return false;
  ++count;
  if (static_cast<int64_t>(count) * kTickMs < period_) return false;
  count = 0;
  return Rule();
}

// --- refreshcfg ------------------------------------------------------------------

bool CRefreshJob::Rule() {
  if ((owner_.model() && owner_.model()->IsActive()) || !owner_.IsConnected()) return false;
  const int64_t now = CKvInetSpy::Now();
  if (scheduled) return now >= next_time;
  const auto stamp = CKvInetSpy::ProfileStamp();
  return !stamp || now - *stamp >= static_cast<int64_t>(refresh_period_hours) * 3600;
}

void CRefreshJob::Run() {
  running = true;
  owner_.StartRefresh();
}

// --- makeupgrade -----------------------------------------------------------------

bool CUpgradeJob::Rule() {
  if (!owner_.IsConnected()) return false;
  int major = 0, minor = 0;
  owner_.profile().GetVersion(major, minor);
  const Brand& brand = GetBrand();
  const bool newer = major > brand.GetVersionMajor() ||
                     (major == brand.GetVersionMajor() && minor > brand.GetVersionMinor());
  if (!newer) return false;
  CInteractionProfile fresh;
  if (!fresh.LoadFromFile() || !fresh.IsUpgradeAllowed()) return false;
  return reminder == 0 || CKvInetSpy::Now() >= reminder;
}

void CUpgradeJob::Run() {
  running = true;
  owner_.PostCommand(CKvInetSpy::kShowUpgrade, 0);
}

// --- interaction -----------------------------------------------------------------

bool CInteractionJob::Rule() {
  if (!owner_.IsConnected()) return false;
  return !scheduled || CKvInetSpy::Now() >= next_time;
}

void CInteractionJob::Run() {
  owner_.RunInteraction();
  next_time = CKvInetSpy::Now() + kRepeatSeconds;
  scheduled = true;
}

// --- CheckPControl ---------------------------------------------------------------

bool CPControlJob::Rule() { return !done_ && owner_.IsConnected(); }

void CPControlJob::Run() {
  done_ = owner_.CheckPControl();
}

}  // namespace kv
