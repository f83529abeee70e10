/*
 * Each job's IsDue counts owner ticks until its period has passed, then checks its own rule:
 * DueFrom gives a start time, or nothing. The rule holds once CKvInetSpy::Now reaches that time.
 * While `running` is set, IsDue returns false and the tick count does not move. Run starts each
 * job's work through the owner.
 */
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
  // The cast keeps count × 2000 from overflowing int. With a 600000 ms period, the 300th try
  // passes and count starts again from 0.
  if (static_cast<int64_t>(count) * kTickMs < period_) return false;
  count = 0;
  return Rule();
}

bool CSpyJob::Rule() const {
  const auto from = DueFrom();
  // No start time means never due; a start of 0 is met at once.
  return from && CKvInetSpy::Now() >= *from;
}

// --- refreshcfg ------------------------------------------------------------------

std::optional<int64_t> CRefreshJob::DueFrom() const {
  // Nothing to refresh while the model is active or while not connected.
  if ((owner_.model() && owner_.model()->IsActive()) || !owner_.IsConnected()) return std::nullopt;
  if (scheduled) return next_time;
  const auto stamp = CKvInetSpy::ProfileStamp();
  // Without a profile stamp the refresh is due at once. A stamp of 1000 with 1 hour gives 4600.
  return stamp ? *stamp + static_cast<int64_t>(refresh_period_hours) * 3600 : 0;
}

void CRefreshJob::Run() {
  running = true;
  owner_.StartRefresh();
}

// --- makeupgrade -----------------------------------------------------------------

std::optional<int64_t> CUpgradeJob::DueFrom() const {
  if (!owner_.IsConnected()) return std::nullopt;
  int major = 0, minor = 0;
  owner_.profile().GetVersion(major, minor);
  const Brand& brand = GetBrand();
  // The profile's version against the build's: a profile at 3.2 against a build at 3.1 is newer;
  // 2.9 is not.
  const bool newer = major > brand.GetVersionMajor() ||
                     (major == brand.GetVersionMajor() && minor > brand.GetVersionMinor());
  if (!newer) return std::nullopt;
  CInteractionProfile fresh;
  // The profile is read again from its file at every try, so a changed permission is seen.
  if (!fresh.LoadFromFile() || !fresh.IsUpgradeAllowed()) return std::nullopt;
  return reminder;
}

void CUpgradeJob::Run() {
  running = true;
  owner_.PostCommand(CKvInetSpy::kShowUpgrade, 0);
}

// --- interaction -----------------------------------------------------------------

std::optional<int64_t> CInteractionJob::DueFrom() const {
  if (!owner_.IsConnected()) return std::nullopt;
  return scheduled ? next_time : 0;
}

void CInteractionJob::Run() {
  owner_.RunInteraction();
  // The next interaction is 43200 s (12 h) on; until then DueFrom returns this time.
  next_time = CKvInetSpy::Now() + kRepeatSeconds;
  scheduled = true;
}

// --- CheckPControl ---------------------------------------------------------------

std::optional<int64_t> CPControlJob::DueFrom() const {
  if (done_ || checked_ || !owner_.IsConnected()) return std::nullopt;
  return 0;
}

void CPControlJob::Run() {
  // Once CheckPControl returns true, DueFrom returns nothing for the rest of the run.
  done_ = owner_.CheckPControl();
  // Without a watch on the store the check is made again at every try, as it may have
  // changed unseen.
  checked_ = owner_.watches_store();
}

}  // namespace kv
