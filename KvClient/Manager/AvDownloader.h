#pragma once
// Keeps the antivirus engine's data files in the "Av" folder current: at an interval
// of days, or when the user interface asks for it, fetches the download point's list
// "checksum.txt" (AvUrl + "/checksum.txt"), has the client library compare each listed
// file with the copy on disk, downloads those that differ in the background and tells
// the user interface when the downloads start and end. A failed list fetch, or a file
// that still differs after its download, is tried again kRetryDelayMs later.
//
// Engine thread only: Poll once per main-loop pass. It never waits: the list is
// fetched on a worker thread and read by a later Poll, the files are downloaded by the
// client library's workers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvrclnt.h"

class AvDownloader {
 public:
  static constexpr uint64_t kStartDelayMs = 180000;
  static constexpr uint64_t kRetryDelayMs = 300000;
  static constexpr int64_t kSecondsPerDay = 86400;
  // An interval below one day (the setting's default is 0) checks daily.
  static constexpr int32_t kMinIntervalDays = 1;
  static constexpr const char* kListName = "checksum.txt";
  static constexpr const char* kFolderName = "Av";
  // The room getCurrentPath is given.
  static constexpr int kPathBytes = 4096;

  // What avForceDownloadComplete is told after a forced check: downloads started,
  // nothing started (files current or the list fetch failed), a check was under way.
  // ForceDownload returns kForcePending while the list is being fetched; the notice
  // then follows from the Poll that reads it.
  enum ForceResult : int { kForcePending = -1, kForceStarted = 0, kForceNothingStarted = 1, kForceBusy = 2 };

  // `settings` is the proxy's record (AvLastDownload and AvForceDownload are written
  // back through SaveChangedParameters with `key_path`, the whole product key path).
  // No check runs before kStartDelayMs after construction.
  AvDownloader(SettingsRecord& settings, std::string key_path);
  // Downloads still running finish on their own.
  ~AvDownloader();
  AvDownloader(const AvDownloader&) = delete;
  AvDownloader& operator=(const AvDownloader&) = delete;

  // The download point (configuration key AvUrl); empty: no checks.
  void SetBaseUrl(std::string url);
  // The settings record's AvDownloadInterval (days) and AvLastDownload (seconds since
  // 1970, 0 = never).
  void SetSchedule(int32_t interval_days, int32_t last_download);

  // Starts a check when one is due and collects ended downloads.
  void Poll();
  // Milliseconds from now_ms (the monotonic clock) until Poll has work: 0 now, -1
  // never (no download point); while a check runs, its next look.
  int64_t IdleWaitMs(uint64_t now_ms) const;
  static constexpr int64_t kBusyPollMs = 100;
  // The user's request: clears and saves AvForceDownload; kForceBusy while a check
  // runs, else starts one at once (kForcePending; kForceNothingStarted when it cannot
  // start).
  int ForceDownload();

  // A check runs: its list is being fetched, or its downloads run.
  bool downloading() const { return phase_ != Phase::kIdle; }
  bool listing() const { return phase_ == Phase::kListing; }
  std::optional<uint64_t> retry_time() const { return retry_ms_; }
  int32_t last_download() const { return last_download_; }
  // Names of the files whose download started at the last check.
  const std::vector<std::string>& started_downloads() const { return started_; }

 private:
  enum class Phase { kIdle, kListing, kDownloading };
  struct ListFetch;
  struct AvItem {
    FileCheck check{};
    void* event = nullptr;  // the running download's event, or none
  };

  bool IsCheckDue(uint64_t now_ms) const;
  // Starts the list fetch.
  void Check();
  // Reads a fetched list and starts the downloads of the files that differ.
  void ReadList(const ListFetch& fetch);
  void Collect();
  // Links the records and has the library set each one's flag; a record whose file
  // cannot be read keeps its flag set, so a missing file is downloaded.
  bool CheckFiles();
  void ArmRetry();
  static int32_t NowSeconds();

  SettingsRecord& settings_;
  std::string key_path_;
  std::string base_url_;
  Phase phase_ = Phase::kIdle;
  std::shared_ptr<ListFetch> list_fetch_;
  bool force_pending_ = false;
  std::vector<AvItem> items_;
  std::vector<std::string> started_;
  int32_t last_download_ = 0;
  int32_t interval_days_ = 0;
  std::optional<uint64_t> retry_ms_;
  uint64_t start_ms_;
};
