#pragma once
// What wakes an idle proxy: the named control events (a watcher thread waits on them
// and makes an eventfd readable), the kernel's notices of network changes, and changes
// of the registry store's files (inotify: written, replaced, removed, made unreadable).
// The engine adds their descriptors to the wait of its pause, so that with no timer due
// it sleeps until one of them speaks.
//
// Engine thread, except the watcher. After a pass has handled the events, Rearm lets
// the watcher wait for the next setting of one. EventsMayBeSet tells the engine, with
// one look at the events' change notices instead of reading their states, whether they
// need a look at all: a pass that finds it false leaves their files alone.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/NetlinkWatch.h"
#include "common/StoreWatch.h"
#include "platform/NamedEvent.h"
#include "platform/NetSocket.h"

class WakeSources {
 public:
  // `events` stay owned by the caller and must outlive this object; `store_files` are
  // the registry store's database files.
  WakeSources(std::vector<kv::NamedEvent*> events, const std::vector<std::filesystem::path>& store_files);
  ~WakeSources();
  WakeSources(const WakeSources&) = delete;
  WakeSources& operator=(const WakeSources&) = delete;

  // The descriptors to wait on (readable when there is something to do).
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;
  // Whether the event watcher runs; without it the events are looked at on a timer.
  bool watches_events() const { return event_fd_ >= 0 && watcher_.joinable(); }
  bool watches_network() const { return network_.ok(); }
  // False again once a watched folder was removed or moved.
  bool watches_store() const { return store_.ok(); }
  // Whether the network, or the store, may have changed since the last call (always
  // true for what is not watched).
  bool NetworkChanged();
  bool StoreChanged();
  // False while the watcher runs and no event was set since the last Rearm or changed
  // since the last call: the events' states need not be read. A setting that another
  // process finished before the call shows. True when the events are not watched.
  bool EventsMayBeSet() {
    return !watches_events() || signalled_.load(std::memory_order_acquire) || !changes_ || changes_->Take();
  }
  // The same from the watcher's word alone (no system call); it may come a moment
  // after the setting.
  bool EventsSignalled() const { return !watches_events() || signalled_.load(std::memory_order_acquire); }
  // After the events were handled: the watcher waits for the next one.
  void Rearm();

 private:
  void Watch();

  std::vector<kv::NamedEvent*> events_;
  std::optional<kv::NamedEvent::Changes> changes_;
  std::optional<kv::NamedEvent> stop_;
  kv::NetlinkWatch network_;
  kv::StoreWatch store_;
  int event_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool rearmed_ = false;
  std::atomic<bool> signalled_{false};
  bool stopping_ = false;
  std::thread watcher_;
};
