#pragma once
// The timed jobs' records: each knows how often its due rule is tried and what it
// runs. The owner's 2000 ms ticks ask every listed job in order; each job also tells
// from when its rule may hold, so that the owner sleeps through the ticks at which none
// can.
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

class CKvInetSpy;

class CSpyJob {
 public:
  static constexpr int kTickMs = 2000;

  CSpyJob(CKvInetSpy& owner, std::string name, int period_ms);
  virtual ~CSpyJob();
  // Every rule begins with: not running, and count × tick ≥ period (count is then
  // reset); the job's own rule follows: it holds from the time DueFrom gives.
  virtual bool IsDue();
  virtual void Run() = 0;
  // From when (seconds since 1970; 0: at once) the job's own rule holds with what it
  // reads as it is now (the network, the profile, the store); nothing when it cannot
  // hold until one of those changes.
  virtual std::optional<int64_t> DueFrom() const = 0;

  const std::string& name() const { return name_; }
  int period() const { return period_; }
  // The ticks from one try of the rule to the next.
  int period_ticks() const { return (period_ + kTickMs - 1) / kTickMs; }
  bool running = false;
  bool scheduled = false;
  int64_t next_time = 0;  // seconds since 1970
  int count = 0;

 protected:
  bool Rule() const;
  CKvInetSpy& owner_;

 private:
  std::string name_;
  int period_;
};

// "refreshcfg": fetches a fresh configuration.
class CRefreshJob : public CSpyJob {
 public:
  explicit CRefreshJob(CKvInetSpy& owner) : CSpyJob(owner, "refreshcfg", 600000) {}
  void Run() override;
  std::optional<int64_t> DueFrom() const override;
  // Hours between refreshes when nothing is scheduled.
  int refresh_period_hours = 1;
};

// "makeupgrade": offers a newer version.
class CUpgradeJob : public CSpyJob {
 public:
  explicit CUpgradeJob(CKvInetSpy& owner) : CSpyJob(owner, "makeupgrade", 600000) {}
  void Run() override;
  std::optional<int64_t> DueFrom() const override;
  // The time before which the offer does not come back; 0 for none.
  int64_t reminder = 0;
};

// The interaction job: the service's sliding window and web dialog.
class CInteractionJob : public CSpyJob {
 public:
  static constexpr int64_t kRepeatSeconds = 43200;
  explicit CInteractionJob(CKvInetSpy& owner) : CSpyJob(owner, "", 2000) {}
  void Run() override;
  std::optional<int64_t> DueFrom() const override;
};

// "CheckPControl": the parental-control store's integrity, once per run of the program.
// A check that finds nothing to say is not made again until the store has changed (when
// the owner watches it: the answer can change only with the store).
class CPControlJob : public CSpyJob {
 public:
  explicit CPControlJob(CKvInetSpy& owner) : CSpyJob(owner, "CheckPControl", 7000) {}
  void Run() override;
  std::optional<int64_t> DueFrom() const override;
  // The store may have changed since the last check.
  void StoreChanged() { checked_ = false; }

 private:
  bool done_ = false;
  bool checked_ = false;  // checked, and the store has not changed since
};

}  // namespace kv
