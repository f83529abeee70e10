/*
 * Drives a three-phase cycle (idle, listing, downloading) from Poll on the engine thread. Check
 * starts a worker that fetches the list into a ListFetch shared under a mutex; Collect sees it
 * done and has ReadList parse it, fill the FileCheck records, let the library flag differing files
 * and start a background download for each. While downloading, Collect closes each ended
 * download's event; when none runs, it checks the files again and either saves the new
 * AvLastDownload or arms retry_ms_. A forced check's result reaches the user interface through
 * avForceDownloadComplete once its list is read.
 */
#include "Manager/AvDownloader.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "Manager/AvChecksumList.h"
#include "Manager/ClientLibrary.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "system/Log.h"

namespace {

constexpr int kLogLevel = 62;

// downloadFileAsynch hands out an event that is set when the download ended; the
// caller owns it (its worker holds a handle of its own).
bool IsDownloadDone(void* event) {
  // A zero timeout only looks at the event; any result but a timeout counts as ended, so Collect
  // does not keep waiting on an event whose wait fails.
  return static_cast<kv::NamedEvent*>(event)->Wait(std::chrono::milliseconds(0)) != kv::ObjectWaitResult::kTimedOut;
}

void CloseDownload(void* event) { delete static_cast<kv::NamedEvent*>(event); }

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // Copies at most N - 1 characters and always ends the field with a zero, so a longer text is cut
  // rather than overrunning the record.
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string DataFolderPath() {
  char buffer[AvDownloader::kPathBytes];
  getCurrentPath(buffer, sizeof buffer);
  // The last byte is forced to zero so the string built from the buffer always ends inside it.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

}  // namespace

AvDownloader::AvDownloader(SettingsRecord& settings, std::string key_path)
    : settings_(settings), key_path_(std::move(key_path)), start_ms_(kv::MonotonicMs() + kStartDelayMs) {}

AvDownloader::~AvDownloader() {
  for (AvItem& item : items_) {
    if (item.event) CloseDownload(item.event);
  }
}

void AvDownloader::SetBaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  base_url_ = std::move(url);
}

void AvDownloader::SetSchedule(int32_t interval_days, int32_t last_download) {
  interval_days_ = interval_days;
  last_download_ = last_download;
}

int32_t AvDownloader::NowSeconds() { return static_cast<int32_t>(kv::CalendarNowMs() / 1000); }

bool AvDownloader::IsCheckDue(uint64_t now_ms) const {
  // A pending retry overrides the schedule: not due before its time, due once it passes.
  if (retry_ms_ && now_ms < *retry_ms_) return false;
  if (retry_ms_) return true;
  if (last_download_ == 0) return true;
  int64_t elapsed = static_cast<int64_t>(NowSeconds()) - last_download_;
  // A last download in the future (the clock was set back) cannot be trusted.
  if (elapsed < 0) return true;
  int32_t interval = interval_days_ < kMinIntervalDays ? kMinIntervalDays : interval_days_;
  // Example: interval 0 is raised to 1; with last_download_ 1000 and now 87400, elapsed 86400 /
  // 86400 = 1 >= 1, so due.
  return elapsed / kSecondsPerDay >= interval;
}

int64_t AvDownloader::IdleWaitMs(uint64_t now_ms) const {
  // Follows the same order of tests as Poll and IsCheckDue. Example: last download 1000, interval
  // 2 days, now 1000 + 86400 s: due 173800, left 86400, so 86400000 ms.
  if (phase_ != Phase::kIdle) return kBusyPollMs;
  if (base_url_.empty()) return -1;
  const auto until = [&](uint64_t at) { return at > now_ms ? static_cast<int64_t>(at - now_ms) : 0; };
  if (now_ms < start_ms_) return until(start_ms_);
  if (retry_ms_) return until(*retry_ms_);
  if (last_download_ == 0) return 0;
  const int32_t interval = interval_days_ < kMinIntervalDays ? kMinIntervalDays : interval_days_;
  const int64_t due = static_cast<int64_t>(last_download_) + static_cast<int64_t>(interval) * kSecondsPerDay;
  const int64_t left = due - static_cast<int64_t>(NowSeconds());
  // A last download in the future cannot be trusted: due now, as IsCheckDue says.
  if (left <= 0 || static_cast<int64_t>(NowSeconds()) < last_download_) return 0;
  return left * 1000;
}

void AvDownloader::Poll() {
  uint64_t now = kv::MonotonicMs();
  if (now >= start_ms_ && phase_ == Phase::kIdle && IsCheckDue(now)) {
    // Starting a check consumes any retry; a new one is armed only if this check fails.
    retry_ms_.reset();
    Check();
  }
  // A forced check may run before the start time; its end is collected all the same.
  Collect();
}

void AvDownloader::ArmRetry() { retry_ms_ = kv::MonotonicMs() + kRetryDelayMs; }

bool AvDownloader::CheckFiles() {
  for (size_t i = 0; i < items_.size(); ++i) {
    // Each flag starts at 1, so a record the library leaves unchanged counts as differing; the
    // records are chained so that one library call checks them all.
    items_[i].check.mismatch = 1;
    items_[i].check.next = i + 1 < items_.size() ? &items_[i + 1].check : nullptr;
  }
  if (!items_.empty()) CheckAvFiles(&items_.front().check);
  for (const AvItem& item : items_) {
    if (item.check.mismatch) return true;
  }
  return false;
}

// Shared by the engine thread and the fetch worker through shared_ptr, so it lives until both are
// done with it; done, ok and text are read and written only under mutex.
struct AvDownloader::ListFetch {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string url;
  std::string text;
};

void AvDownloader::Check() {
  if (phase_ != Phase::kIdle || base_url_.empty()) return;
  phase_ = Phase::kListing;
  list_fetch_ = std::make_shared<ListFetch>();
  list_fetch_->url = base_url_ + "/" + kListName;
  // The worker captures its own copy of the pointer, so the fetch data stays valid after Collect
  // moves list_fetch_ away.
  bool started = LibraryFetchWorkers().Spawn([fetch = list_fetch_] {
    unsigned char* text = nullptr;
    int length = 0;
    bool ok = getFromWeb1(&text, &length, fetch->url.c_str());
    std::lock_guard<std::mutex> lock(fetch->mutex);
    // A successful fetch with length 0 is an empty list: no items, so nothing differs and the
    // round ends as current.
    fetch->ok = ok && (text != nullptr || length == 0);
    if (fetch->ok && length > 0) fetch->text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    freeMemory(text);
    fetch->done = true;
  });
  // When no worker starts, the fetch is marked done with ok false, so the next Collect reads it as
  // a failed fetch and arms a retry.
  if (!started) {
    std::lock_guard<std::mutex> lock(list_fetch_->mutex);
    list_fetch_->done = true;
  }
}

void AvDownloader::ReadList(const ListFetch& fetch) {
  if (!fetch.ok) {
    phase_ = Phase::kIdle;
    ArmRetry();
    Log::Get().Print(kLogLevel, "AvDownloader: fetching %s failed, retry in %llu s\n", fetch.url.c_str(),
                     static_cast<unsigned long long>(kRetryDelayMs / 1000));
    return;
  }
  AvChecksumList list;
  list.Feed(fetch.text);
  for (const auto& r : list.refused()) {
    Log::Get().Print(Log::kAlways, "is$ue: AvDownloader: %s line %zu refused (%s): %s\n", kListName, r.line_number,
                     AvChecksumList::RefusalName(r.reason), r.quoted.c_str());
  }

  // The phase only returns to idle once every event is closed, so clearing items_ here drops no
  // open download event.
  items_.clear();
  items_.resize(list.entries().size());
  for (size_t i = 0; i < items_.size(); ++i) {
    CopyField(items_[i].check.name, list.entries()[i].name);
    CopyField(items_[i].check.expected, list.entries()[i].checksum);
  }
  CheckFiles();

  started_.clear();
  bool start_failed = false;
  std::string folder = DataFolderPath();
  if (!folder.empty()) {
    std::error_code ec;
    // A folder that cannot be made is not reported here; its downloads then fail to start and are
    // logged below.
    std::filesystem::create_directories(std::filesystem::path(folder) / kFolderName, ec);
  }
  for (AvItem& item : items_) {
    if (!item.check.mismatch) continue;
    std::string name = item.check.name;
    std::string url = base_url_ + "/" + name;
    std::string destination = folder + kFolderName + "/" + name;
    item.event = folder.empty() ? nullptr : downloadFileAsynch(destination.c_str(), url.c_str());
    if (!item.event) {
      start_failed = true;
      Log::Get().Print(Log::kAlways, "is$ue: AvDownloader: download of %s could not start\n", url.c_str());
      continue;
    }
    started_.push_back(name);
    Log::Get().Print(kLogLevel, "AvDownloader: downloading %s\n", url.c_str());
  }
  // avDownloadStart is called once per round, when at least one download began; a round whose
  // downloads partly failed still waits for those that started.
  if (!started_.empty()) {
    phase_ = Phase::kDownloading;
    avDownloadStart();
    return;
  }
  phase_ = Phase::kIdle;
  // When no download started and some failed, the round is retried; when nothing differed, the
  // time is set only in memory here, since the settings are saved only after a download round in
  // Collect.
  if (start_failed) {
    ArmRetry();
    return;
  }
  last_download_ = NowSeconds();
  Log::Get().Print(kLogLevel, "AvDownloader: %zu files current\n", items_.size());
}

void AvDownloader::Collect() {
  if (phase_ == Phase::kListing) {
    {
      std::lock_guard<std::mutex> lock(list_fetch_->mutex);
      if (!list_fetch_->done) return;
    }
    // Moving the fetch out leaves list_fetch_ empty until the next Check.
    std::shared_ptr<ListFetch> fetch = std::move(list_fetch_);
    ReadList(*fetch);
    if (force_pending_) {
      force_pending_ = false;
      // A forced check is answered only after its list is read: kForceStarted when downloads
      // began, else kForceNothingStarted.
      avForceDownloadComplete(phase_ == Phase::kDownloading ? kForceStarted : kForceNothingStarted);
    }
    return;
  }
  if (phase_ != Phase::kDownloading) return;
  bool running = false;
  for (AvItem& item : items_) {
    if (!item.event) continue;
    if (!IsDownloadDone(item.event)) {
      running = true;
      continue;
    }
    CloseDownload(item.event);
    item.event = nullptr;
  }
  // The files are checked again only when every download has ended.
  if (running) return;
  phase_ = Phase::kIdle;
  // Files that still differ keep the old last download time, so the schedule stays due and the
  // retry delay decides when the next round starts.
  if (CheckFiles()) {
    ArmRetry();
    Log::Get().Print(kLogLevel, "AvDownloader: files still differ after download, retry in %llu s\n",
                     static_cast<unsigned long long>(kRetryDelayMs / 1000));
    avDownloadComplete(false);
    return;
  }
  last_download_ = NowSeconds();
  settings_.AvLastDownload = last_download_;
  if (!SaveChangedParameters(&settings_, key_path_.c_str())) {
    Log::Get().Print(kLogLevel, "AvDownloader: SaveChangedParameters failed\n");
  }
  Log::Get().Print(kLogLevel, "AvDownloader: download complete\n");
  avDownloadComplete(true);
}

int AvDownloader::ForceDownload() {
  // The flag is cleared and saved before anything else, so a busy or failed request is not taken
  // up again from the settings.
  settings_.AvForceDownload = false;
  if (!SaveChangedParameters(&settings_, key_path_.c_str())) {
    Log::Get().Print(kLogLevel, "AvDownloader: SaveChangedParameters failed\n");
  }
  if (phase_ != Phase::kIdle) {
    avForceDownloadComplete(kForceBusy);
    return kForceBusy;
  }
  retry_ms_.reset();
  Check();
  // Check leaves the phase idle only when there is no download point; then no check can run.
  if (phase_ == Phase::kListing) {
    force_pending_ = true;
    return kForcePending;
  }
  avForceDownloadComplete(kForceNothingStarted);
  return kForceNothingStarted;
}
