#pragma once
// The timed jobs' records: each knows how often its due rule is tried and what it
// runs. The owner's 2000 ms timer asks every listed job in order.
#include <cstdint>
#include <string>

namespace kv {

class CKvInetSpy;

class CSpyJob {
 public:
  static constexpr int kTickMs = 2000;

  CSpyJob(CKvInetSpy& owner, std::string name, int period_ms);
  virtual ~CSpyJob();
  // Every rule begins with: not running, and count × tick ≥ period (count is then
  // reset); the job's own rule follows.
  virtual bool IsDue();
  virtual void Run() = 0;

  const std::string& name() const { return name_; }
  int period() const { return period_; }
  bool running = false;
  bool scheduled = false;
  int64_t next_time = 0;  // seconds since 1970
  int count = 0;

 protected:
  virtual bool Rule() = 0;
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
  // Hours between refreshes when nothing is scheduled.
  int refresh_period_hours = 1;

 protected:
  bool Rule() override;
};

// "makeupgrade": offers a newer version.
class CUpgradeJob : public CSpyJob {
 public:
  explicit CUpgradeJob(CKvInetSpy& owner) : CSpyJob(owner, "makeupgrade", 600000) {}
  void Run() override;
  // The time before which the offer does not come back; 0 for none.
  int64_t reminder = 0;

 protected:
  bool Rule() override;
};

// The interaction job: the service's sliding window and web dialog.
class CInteractionJob : public CSpyJob {
 public:
  static constexpr int64_t kRepeatSeconds = 43200;
  explicit CInteractionJob(CKvInetSpy& owner) : CSpyJob(owner, "", 2000) {}
  void Run() override;

 protected:
  bool Rule() override;
};

// "CheckPControl": the parental-control store's integrity, once per run of the program.
class CPControlJob : public CSpyJob {
 public:
  explicit CPControlJob(CKvInetSpy& owner) : CSpyJob(owner, "CheckPControl", 7000) {}
  void Run() override;

 protected:
  bool Rule() override;

 private:
  bool done_ = false;
};

}  // namespace kv
