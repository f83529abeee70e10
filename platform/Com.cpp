/*
 * Implements the connection point: sinks are kept with their IDispatch reference under a mutex and
 * given cookies in ascending order. Firing copies the list first, so Invoke runs without the lock
 * and a sink may Advise or Unadvise during the call.
 */
#include "platform/Com.h"

namespace kv {

ComObjectBase::~ComObjectBase() = default;

HRESULT ConnectionPoint::GetConnectionInterface(Guid* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  void* p = nullptr;
  // The sink answers the outgoing interface with its dispatch interface.
  if (Failed(sink->QueryInterface(iid_, &p)) || !p) return E_NOINTERFACE;
  // Attach adopts the reference that QueryInterface already added, so none is added twice.
  auto disp = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(p));
  std::lock_guard lock(mutex_);
  *cookie = next_cookie_++;
  sinks_.emplace_back(*cookie, std::move(disp));
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
  // Declared before the guard, so it is destroyed after the unlock, and a sink's last Release runs
  // outside the mutex.
  ComPtr<IDispatch> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->first == cookie) {
      gone = std::move(it->second);
      sinks_.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

std::vector<ComPtr<IDispatch>> ConnectionPoint::Sinks() const {
  std::lock_guard lock(mutex_);
  std::vector<ComPtr<IDispatch>> out;
  for (auto& s : sinks_) out.push_back(s.second);
  return out;
}

void ConnectionPoint::Fire(int32_t dispid, DispParams& params) const {
  // Invoke's result is discarded and no result slot is passed.
  for (auto& sink : Sinks()) sink->Invoke(dispid, params, nullptr);
}

size_t ConnectionPoint::Count() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

}  // namespace kv
