#pragma once
// The scanner page's logic (tab 191) without widgets: it owns the database, the remover,
// the page lock and the periodic scan thread, and serves the "Tools" page's scanner
// buttons. Dialogs are shown through IScanDialogs on the user-interface thread; the
// periodic thread only scans and hands a result with spyware to that thread, queued.
#include <QObject>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/sheet/IToolsScanner.h"
#include "KvUi/spyware/CSpywareDatabase.h"
#include "KvUi/spyware/CSpywareRemover.h"
#include "KvUi/spyware/KillList.h"
#include "KvUi/spyware/ScanPresenters.h"
#include "KvUi/spyware/SpywareScanThread.h"

namespace kv {

// The two result dialogs, modal, on the user-interface thread.
class IScanDialogs {
 public:
  virtual ~IScanDialogs() = default;
  virtual void ShowReport(const ScanReportPresenter& report) = 0;
  // Runs the scan-and-remove dialog until it closes.
  virtual void RunRemoveDialog(ScanRemovePresenter& presenter) = 0;
};

class CSpywareScanner : public IToolsScanner {
 public:
  struct Options {
    SpywareScanThread::Timing timing;
    // The program's command line (the periodic thread reads it for "/install").
    std::string commandLine;
    std::function<bool()> browserRunning = IsBrowserRunning;
  };
  static constexpr int kPeriodMinutes = 10;

  CSpywareScanner(CModel& model, std::filesystem::path folder, IScanDialogs& dialogs, Options options);
  ~CSpywareScanner() override;

  // IToolsScanner, and the page's commands.
  void ScanAndShow(bool interactive, bool spywareMode, bool saveLog) override;
  void ShowUndoList(bool spywareMode) override;
  void ClearHistory(bool spywareMode) override;
  bool HasRemovedList(bool spywareMode) override;

  // The page's three options, from the model and back to it.
  struct PageOptions {
    bool periodic = false;  // 1174
    bool trap = false;      // 1175
    bool saveLog = false;   // 1198
  };
  PageOptions LoadOptions();
  void ApplyOptions(const PageOptions& options);
  // Whether the model allows the command; else message 137 is shown.
  bool CheckActive();
  void StartThreadIfNeeded();
  void StopThread();
  bool ThreadRunning() const { return thread_.IsRunning(); }
  int PeriodicScans() const { return thread_.Scans(); }

  std::vector<KillListRow> KillListRows();
  // The end of the session: the kill list is deleted.
  void OnSessionEnding();

  CSpywareDatabase& Database() { return database_; }
  CSpywareRemover& Remover() { return *remover_; }

 private:
  struct ScanResult {
    CScanEntryList spyware, other;
    ScanCounts counts{};
    bool fullRights = false;
  };
  ScanResult ScanLocked(bool saveLog);
  void ShowResult(const ScanResult& result, bool interactive, bool spywareMode);
  void PeriodicScan();
  void ShowMessage(uint32_t id);

  CModel& model_;
  IScanDialogs& dialogs_;
  Options options_;
  std::recursive_mutex lock_;  // the page lock
  CSpywareDatabase database_;
  std::unique_ptr<CSpywareRemover> remover_;
  std::atomic<int> period_{0};
  std::unique_ptr<QObject> gui_;  // lives on the user-interface thread
  SpywareScanThread thread_;
};

}  // namespace kv
