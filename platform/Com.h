#pragma once
// The COM-like layer the browser add-in and its hosts share: result codes, reference-
// counted interfaces found by QueryInterface, class factories, late-bound calls with a
// small Variant, and connection points. Everything is in-process: nothing marshals,
// and there is no IDL or type-library file.
//
// Reference counting follows COM: a pointer handed out (QueryInterface, CreateInstance,
// an out-parameter) carries one reference the receiver releases; ComPtr does that.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Export.h"
#include "platform/Guid.h"

namespace kv {

using HRESULT = int32_t;

constexpr HRESULT MakeHresult(uint32_t v) { return static_cast<HRESULT>(v); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
inline constexpr HRESULT OLECMDERR_E_NOTSUPPORTED = MakeHresult(0x80040100);
inline constexpr HRESULT OLECMDERR_E_UNKNOWNGROUP = MakeHresult(0x80040104);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200);
inline constexpr HRESULT SELFREG_E_TYPELIB = MakeHresult(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

struct IUnknown {
  static constexpr Guid kIid = Guid::Of("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Owns one reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to p.
  explicit ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ~ComPtr() { Reset(); }

  // Adopts a reference the caller already holds.
  static ComPtr Attach(T* p) { ComPtr c; c.p_ = p; return c; }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and gives the slot.
  T** Put() { Reset(); return &p_; }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  template <typename U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(U::kIid, out.PutVoid());
    return out;
  }

 private:
  T* p_ = nullptr;
};

struct IClassFactory : IUnknown {
  static constexpr Guid kIid = Guid::Of("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A late-bound argument or result: nothing, a bool, a 32-bit integer, UTF-8 text, an
// interface pointer (holding a reference), or a bool the callee may set (a Cancel).
class Variant {
 public:
  using Value = std::variant<std::monostate, bool, int32_t, uint32_t, std::string, ComPtr<IUnknown>, bool*>;
  Variant() = default;
  Variant(bool b) : v_(b) {}
  Variant(int32_t i) : v_(i) {}
  Variant(uint32_t u) : v_(u) {}
  Variant(std::string s) : v_(std::move(s)) {}
  Variant(const char* s) : v_(std::string(s)) {}
  Variant(ComPtr<IUnknown> p) : v_(std::move(p)) {}
  static Variant ByRef(bool* b) { Variant v; v.v_ = b; return v; }

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  // Either integer type, as a signed value.
  std::optional<int32_t> AsInt() const;
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  IUnknown* AsUnknown() const;
  bool* AsBoolRef() const { auto p = std::get_if<bool*>(&v_); return p ? *p : nullptr; }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

inline std::optional<int32_t> Variant::AsInt() const {
  if (auto i = std::get_if<int32_t>(&v_)) return *i;
  if (auto u = std::get_if<uint32_t>(&v_)) return static_cast<int32_t>(*u);
  return std::nullopt;
}
inline IUnknown* Variant::AsUnknown() const {
  auto p = std::get_if<ComPtr<IUnknown>>(&v_);
  return p ? p->Get() : nullptr;
}

// Arguments in the order the member declares them (not reversed as in COM).
using DispParams = std::vector<Variant>;

struct IDispatch : IUnknown {
  static constexpr Guid kIid = Guid::Of("{00020400-0000-0000-C000-000000000046}");
  // DISP_E_MEMBERNOTFOUND for an unknown member; result may be null.
  virtual HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) = 0;

 protected:
  ~IDispatch() = default;
};

struct IConnectionPoint : IUnknown {
  static constexpr Guid kIid = Guid::Of("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(Guid* iid) = 0;
  // The sink must answer QueryInterface for the connection's interface.
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr Guid kIid = Guid::Of("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT FindConnectionPoint(const Guid& iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The reference count and QueryInterface plumbing of one object. An implementation
// class derives from its interfaces and from ComObjectBase, lists its interfaces in
// QueryInterface through QueryInterfaceOf, and is created with MakeComObject.
class KV_PLATFORM_API ComObjectBase {
 public:
  virtual ~ComObjectBase();
  uint32_t AddRefImpl() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t ReleaseImpl() {
    uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

// Answers iid with the first of the listed interfaces whose id it is (IUnknown through
// the first one); E_NOINTERFACE otherwise.
template <typename First, typename... Rest, typename Self>
HRESULT QueryInterfaceOf(Self* self, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IUnknown::kIid) {
    *out = static_cast<IUnknown*>(static_cast<First*>(self));
  } else {
    ((iid == First::kIid && (*out = static_cast<First*>(self))) || ... ||
     (iid == Rest::kIid && (*out = static_cast<Rest*>(self))));
  }
  if (!*out) return E_NOINTERFACE;
  self->AddRefImpl();
  return S_OK;
}

#define KV_COM_REFCOUNT                                   \
  uint32_t AddRef() override { return AddRefImpl(); }   \
  uint32_t Release() override { return ReleaseImpl(); }

// A new object with one reference held by the returned pointer.
template <typename T, typename I = T, typename... A>
ComPtr<I> MakeComObject(A&&... args) {
  T* obj = new T(std::forward<A>(args)...);
  ComPtr<I> p(static_cast<I*>(obj));
  return p;
}

// One connection point: the sinks advised on one outgoing interface, in order of
// advice. Thread-safe; sinks are called without the lock held.
class KV_PLATFORM_API ConnectionPoint final : public IConnectionPoint, public ComObjectBase {
 public:
  explicit ConnectionPoint(const Guid& iid) : iid_(iid) {}
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IConnectionPoint>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT GetConnectionInterface(Guid* iid) override;
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  // The advised sinks' IDispatch, for firing an event at each.
  std::vector<ComPtr<IDispatch>> Sinks() const;
  // Calls Invoke(dispid, params) on every sink in order.
  void Fire(int32_t dispid, DispParams& params) const;
  size_t Count() const;

 private:
  Guid iid_;
  mutable std::mutex mutex_;
  uint32_t next_cookie_ = 1;
  std::vector<std::pair<uint32_t, ComPtr<IDispatch>>> sinks_;
};

}  // namespace kv
