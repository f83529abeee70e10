/*
 * Runs each download on a thread of its own and posts its result code to the owner. The base class
 * keeps done_ under a mutex with a condition variable, so IsRunning, Wait and the thread body
 * agree on when the body has returned. Each subclass starts its static Fetch through Launch. Each
 * subclass destructor sets the stop flag and waits before its own members go, because the thread
 * body reads them through this.
 */
#include "KvUi/shell/DownloadWorkers.h"

#include <unistd.h>

#include "KvUi/shell/DownloadTransfers.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "KvUi/shell/UiLog.h"

namespace kv {

// The stop flag goes first so that the transfer inside the body ends and the join below returns;
// after a derived destructor's Wait has joined, the thread is no longer joinable and nothing waits
// here.
DownloadWorker::~DownloadWorker() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

bool DownloadWorker::IsRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !done_;
}

// The wait ends on the done_ predicate, not on any wakeup; on a timeout the thread stays unjoined
// and keeps running.
bool DownloadWorker::Wait(std::chrono::milliseconds timeout) {
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ended = cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

// done_ is cleared before the thread exists so IsRunning reports true at once; a previous thread
// must already be joined, as assigning to a joinable std::thread terminates the program.
void DownloadWorker::Launch(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = false;
  }
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    // done_ is set and all waiters are woken only after the body, post call included, has
    // returned.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

// ---------------------------------------------------------------------------------

ConfigRefreshWorker::ConfigRefreshWorker(std::string config_url, std::filesystem::path folder, Post post)
    : url_(std::move(config_url)), folder_(std::move(folder)), post_(std::move(post)) {
  url_ += url_.find('?') == std::string::npos ? "?cver=3" : "&cver=3";
}

// The wait happens here because url_, folder_ and post_ are destroyed before the base destructor
// runs, and the thread still uses them.
ConfigRefreshWorker::~ConfigRefreshWorker() {
  RequestStop();
  (void)Wait(std::chrono::hours(1));
}

void ConfigRefreshWorker::Start() {
  // The body posts kFinishedCommand with the fetch's result code as lparam.
  Launch([this] { post_(kFinishedCommand, Fetch(url_, folder_, stop_)); });
}

int64_t ConfigRefreshWorker::Fetch(const std::string& url, const std::filesystem::path& folder,
                                   const std::atomic<bool>& stop) {
  const DownloadTransfers* transfers = LoadedDownloadTransfers();
  // Without the transfer module, no download is tried.
  return transfers ? transfers->fetch_config(url, folder, stop) : kDownloadUnexpected;
}

// ---------------------------------------------------------------------------------

UpdateDownloadWorker::UpdateDownloadWorker(std::string url, std::filesystem::path target, Post post)
    : url_(std::move(url)), target_(std::move(target)), post_(std::move(post)) {}

UpdateDownloadWorker::~UpdateDownloadWorker() {
  RequestStop();
  (void)Wait(std::chrono::hours(1));
}

void UpdateDownloadWorker::Start() {
  Launch([this] { post_(kFinishedCommand, Fetch(url_, target_, stop_, post_)); });
}

int64_t UpdateDownloadWorker::Fetch(const std::string& url, const std::filesystem::path& target,
                                    const std::atomic<bool>& stop, const Post& post) {
  // The old record and file go before the transfer starts, so a record never points at a partly
  // written new file.
  DownloadedUpdate::Forget();
  ::unlink(target.c_str());
  const DownloadTransfers* transfers = LoadedDownloadTransfers();
  if (!transfers) return kDownloadUnexpected;
  FetchedUpdate fetched;
  int64_t result = transfers->fetch_update(url, target, stop, post, fetched);
  if (result == kDownloadUnsigned) UiLog("update refused and deleted: no signature file came with it");
  if (result == kDownloadOk) {
    // The file on disk is judged again by its fetched size and signature; kNotNewer maps to
    // kDownloadNotNewer, and any other bad verdict maps to kDownloadUnsigned and removes the file.
    const auto verdict = DownloadedUpdate::Record(target, fetched.size, fetched.signature);
    if (verdict != DownloadedUpdate::Verdict::kGood) {
      result = verdict == DownloadedUpdate::Verdict::kNotNewer ? kDownloadNotNewer : kDownloadUnsigned;
      ::unlink(target.c_str());
    }
  }
  return result;
}

}  // namespace kv
