#include "platform/NamedEvent.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace kv {
namespace {

// The state of an event, as its file holds it. Every Set and Pulse bumps `seq`; the
// other words say what the waiters may take.
struct EventState {
  uint32_t seq;
  uint32_t signaled;
  uint32_t manual;
  uint32_t pulse_gen;    // bumped by every pulse that releases someone
  uint32_t pulse_token;  // an automatic pulse's one release
  uint32_t waiters;      // threads inside a wait (may overcount after a crash)
};
static_assert(sizeof(EventState) <= NamedObjectFile::kStateBytes);

// Waits longer than this count as infinite (and keep deadlines from overflowing).
constexpr auto kLongestTimedWait = std::chrono::hours(24 * 365);

// Runs a change of the state under the state lock; `change` returns whether to write.
template <typename F>
std::error_code Change(const NamedObjectFile& file, F&& change) {
  if (auto ec = file.LockState()) return ec;
  EventState st{};
  std::error_code ec = file.ReadState(&st, sizeof st);
  if (!ec && change(st)) {
    PublishObjectChange();
    ec = file.WriteState(&st, sizeof st);
  }
  file.UnlockState();
  return ec;
}

// Takes what the event offers to a waiter that entered at pulse generation `entered`.
bool TryTake(EventState& st, uint32_t& entered, bool& changed) {
  const bool manual = st.manual != 0;
  if (st.signaled != 0) {
    if (!manual) {
      st.signaled = 0;
      changed = true;
    }
    return true;
  }
  if (st.pulse_gen != entered) {
    if (manual) return true;
    if (st.pulse_token != 0) {
      st.pulse_token = 0;
      changed = true;
      return true;
    }
    entered = st.pulse_gen;
  }
  return false;
}

}  // namespace

struct NamedEvent::Impl {
  std::unique_ptr<NamedObjectFile> file;
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::Create(std::string_view name, ResetMode mode, bool initially_set,
                                      ObjectAccess access) {
  auto init = [&](void* where, int) {
    EventState st{};
    st.manual = mode == ResetMode::kManual ? 1 : 0;
    st.signaled = initially_set ? 1 : 0;
    std::memcpy(where, &st, sizeof st);
  };
  auto file = NamedObjectFile::CreateOrOpen(name, NamedObjectFile::Kind::kEvent, access, init);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return NamedEvent(std::move(impl));
}

Result<NamedEvent> NamedEvent::Open(std::string_view name) {
  if (name.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto file = NamedObjectFile::Open(name, NamedObjectFile::Kind::kEvent);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return NamedEvent(std::move(impl));
}

bool NamedEvent::existed() const { return impl_ && impl_->file->existed(); }

std::error_code NamedEvent::Set() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  return Change(*impl_->file, [](EventState& st) {
    st.signaled = 1;
    ++st.seq;
    return true;
  });
}

std::error_code NamedEvent::Reset() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  return Change(*impl_->file, [](EventState& st) {
    if (st.signaled == 0) return false;
    st.signaled = 0;
    return true;
  });
}

std::error_code NamedEvent::Pulse() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  return Change(*impl_->file, [](EventState& st) {
    st.signaled = 0;
    if (st.manual != 0) {
      ++st.pulse_gen;
    } else if (st.waiters != 0) {
      st.pulse_token = 1;
      ++st.pulse_gen;
    }
    ++st.seq;
    return true;
  });
}

ObjectWaitResult NamedEvent::Wait(std::chrono::milliseconds timeout) {
  NamedEvent* self = this;
  return WaitAny(std::span<NamedEvent* const>(&self, 1), timeout).result;
}

NamedEvent::AnyResult NamedEvent::WaitAny(std::span<NamedEvent* const> events,
                                          std::chrono::milliseconds timeout) {
  const size_t n = events.size();
  if (n == 0 || n > kMaxWaitObjects) return {ObjectWaitResult::kFailed, 0};
  std::array<const NamedObjectFile*, kMaxWaitObjects> files{};
  for (size_t i = 0; i < n; ++i) {
    if (!events[i] || !events[i]->impl_) return {ObjectWaitResult::kFailed, 0};
    files[i] = events[i]->impl_->file.get();
  }
  const bool infinite = timeout >= kLongestTimedWait;
  const auto deadline = std::chrono::steady_clock::now() + (infinite ? kLongestTimedWait : timeout);

  // A wait that only tests needs no change notices and leaves the waiter count alone.
  const bool testing = timeout.count() <= 0;
  std::array<uint32_t, kMaxWaitObjects> entered{};
  for (size_t i = 0; i < n; ++i) {
    auto ec = Change(*files[i], [&](EventState& st) {
      entered[i] = st.pulse_gen;
      if (!testing) ++st.waiters;
      return !testing;
    });
    if (ec) {
      for (size_t j = 0; j < i && !testing; ++j) {
        (void)Change(*files[j], [](EventState& st) {
          if (st.waiters != 0) --st.waiters;
          return true;
        });
      }
      return {ObjectWaitResult::kFailed, 0};
    }
  }
  std::optional<ObjectChangeWatch> watch;
  if (!testing) watch.emplace(std::span<const NamedObjectFile* const>(files.data(), n));

  AnyResult result{ObjectWaitResult::kTimedOut, 0};
  for (;;) {
    size_t taken = n;
    for (size_t i = 0; i < n && taken == n; ++i) {
      bool took = false;
      auto ec = Change(*files[i], [&](EventState& st) {
        bool changed = false;
        took = TryTake(st, entered[i], changed);
        return changed;
      });
      if (ec) {
        result = {ObjectWaitResult::kFailed, 0};
        taken = n + 1;
      } else if (took) {
        taken = i;
      }
    }
    if (taken < n) {
      ObserveObjectChange();
      result = {ObjectWaitResult::kSignaled, taken};
      break;
    }
    if (taken > n) break;
    if (testing || (!infinite && std::chrono::steady_clock::now() >= deadline)) break;
    // Setting an event writes its file, so its notice wakes the waiter; an idle waiter
    // looks again only once a minute.
    watch->WaitUntil(deadline, std::chrono::minutes(1));
  }
  if (!testing) {
    for (size_t i = 0; i < n; ++i) {
      (void)Change(*files[i], [](EventState& st) {
        if (st.waiters != 0) --st.waiters;
        return true;
      });
    }
  }
  return result;
}

NamedEvent::Changes::Changes(std::span<NamedEvent* const> events) {
  std::vector<const NamedObjectFile*> files;
  for (NamedEvent* e : events) {
    if (e && e->impl_) files.push_back(e->impl_->file.get());
  }
  if (files.size() == events.size()) watch_ = std::make_unique<ObjectChangeWatch>(files);
}

NamedEvent::Changes::~Changes() = default;

bool NamedEvent::Changes::Take() { return !watch_ || watch_->TakeChanges(); }

}  // namespace kv
