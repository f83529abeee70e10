/*
 * Timers by id behind one interface. QtTimerService keeps one QTimer per id, each tied to Impl's
 * context object. ManualTimerService keeps a virtual clock and a multimap of due times; Advance
 * fires them in due order and counts each id's starts for tests.
 */
#include "KvUi/shell/TimerService.h"

#include <QObject>
#include <QTimer>

#include <optional>

namespace kv {

TimerService::~TimerService() = default;

struct QtTimerService::Impl {
  std::map<int, std::unique_ptr<QTimer>> timers;
  // Callbacks are connected with this as context, so none runs once Impl is destroyed.
  QObject context;
};

QtTimerService::QtTimerService() : impl_(std::make_unique<Impl>()) {}
QtTimerService::~QtTimerService() = default;

void QtTimerService::Start(int id, std::chrono::milliseconds interval, Callback callback) {
  auto& t = impl_->timers[id];
  // Assigning a new QTimer deletes the old one for this id, and its connection with it.
  t = std::make_unique<QTimer>();
  t->setInterval(interval);
  QObject::connect(t.get(), &QTimer::timeout, &impl_->context, std::move(callback));
  t->start();
}

void QtTimerService::StartOnce(int id, std::chrono::milliseconds delay, Callback callback) {
  // The same QTimer again: this may run inside its own timeout, where deleting it is not
  // allowed.
  auto& t = impl_->timers[id];
  if (!t) t = std::make_unique<QTimer>();
  t->stop();
  // Drops every earlier timeout connection, so only the new callback fires.
  QObject::disconnect(t.get(), &QTimer::timeout, nullptr, nullptr);
  t->setSingleShot(true);
  t->setInterval(delay);
  QObject::connect(t.get(), &QTimer::timeout, &impl_->context, std::move(callback));
  t->start();
}

void QtTimerService::Stop(int id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  // A timer may stop itself from its own callback: let Qt delete it afterwards.
  it->second->stop();
  // The map gives up ownership; deleteLater frees the QTimer after the current event, even when
  // Stop runs inside its timeout.
  it->second.release()->deleteLater();
  impl_->timers.erase(it);
}

bool QtTimerService::IsRunning(int id) const {
  auto it = impl_->timers.find(id);
  return it != impl_->timers.end() && it->second->isActive();
}

void QtTimerService::SingleShot(std::chrono::milliseconds delay, Callback callback) {
  // Not kept under an id, so it cannot be stopped; only destroying the context cancels it.
  QTimer::singleShot(delay, &impl_->context, std::move(callback));
}

void ManualTimerService::Start(int id, std::chrono::milliseconds interval, Callback callback) {
  timers_.erase(id);
  // Erased first, so the multimap holds one timer per window id; Start(1, 300 ms) at now 0 is due
  // at 300.
  timers_.emplace(id, Timer{interval, now_ + interval, std::move(callback), true});
  ++starts_[id];
}

void ManualTimerService::StartOnce(int id, std::chrono::milliseconds delay, Callback callback) {
  timers_.erase(id);
  timers_.emplace(id, Timer{delay, now_ + delay, std::move(callback), false});
  ++starts_[id];
}

void ManualTimerService::Stop(int id) { timers_.erase(id); }

bool ManualTimerService::IsRunning(int id) const { return timers_.count(id) != 0; }

void ManualTimerService::SingleShot(std::chrono::milliseconds delay, Callback callback) {
  // Single shots take ids −1, −2, …, a new key each.
  timers_.emplace(next_single_--, Timer{delay, now_ + delay, std::move(callback), false});
}

void ManualTimerService::Advance(std::chrono::milliseconds ms) {
  const auto end = now_ + ms;
  for (;;) {
    std::optional<int> next;
    std::chrono::milliseconds due = end;
    // The earliest due time not past `end`. With `<=` over ascending ids, a tie goes to the higher
    // id: ids −1 and 5 both due at 100 run 5 first.
    for (auto& [id, t] : timers_) {
      if (t.due <= due) {
        due = t.due;
        next = id;
      }
    }
    if (!next) break;
    now_ = due;
    auto it = timers_.find(*next);
    // Copied before the entry may be erased. The callback can then restart or stop its own id,
    // since the map is already updated.
    Callback cb = it->second.callback;
    // A repeating timer with a zero interval is dropped after one firing; otherwise it would stay
    // due at the same time and Advance would never end.
    if (it->second.repeat && it->second.interval.count() > 0) {
      it->second.due = now_ + it->second.interval;
    } else {
      timers_.erase(it);
    }
    cb();
  }
  // Start(1, 300 ms) then Advance(1000 ms) fires at 300, 600 and 900; the clock ends at 1000 and
  // DueIn(1) is 200 ms.
  now_ = end;
}

std::optional<std::chrono::milliseconds> ManualTimerService::DueIn(int id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.due - now_;
}

int ManualTimerService::StartCount(int id) const {
  auto it = starts_.find(id);
  return it == starts_.end() ? 0 : it->second;
}

}  // namespace kv
