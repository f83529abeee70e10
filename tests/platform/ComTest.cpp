/*
 * Tests the COM layer. It covers Guid parsing and formatting, reference counting and
 * QueryInterface through ComPtr, and a ConnectionPoint that calls Invoke on advised sinks. It also
 * covers a ComModule that hands out class factories and reports whether it may unload. Sample is
 * the one test object: it counts live instances in a shared int, answers its sink IID with
 * IDispatch, records each dispid it is invoked with, and sets any by-reference bool it is passed.
 * When a module is given, it holds a ModuleLock for as long as it lives.
 */
#include <gtest/gtest.h>

#include "platform/Com.h"
#include "platform/ComModule.h"

namespace {

using namespace kv;

TEST(GuidTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {"{A24722C0-7B01-4F67-955C-89A27F0B26C0}", true},
      {"a24722c0-7b01-4f67-955c-89a27f0b26c0", true},
      {"{A24722C0-7B01-4F67-955C-89A27F0B26C0", false},
      {"{A24722C0-7B01-4F67-955C-89A27F0B26CZ}", false},
      {"{A24722C07B01-4F67-955C-89A27F0B26C0-}", false},
      {"", false},
      {"{A24722C0-7B01-4F67-955C-89A27F0B26C0}x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = Guid::Parse(c.text);
    ASSERT_EQ(g.has_value(), c.ok);
    if (g) { EXPECT_EQ(g->ToString(), "{A24722C0-7B01-4F67-955C-89A27F0B26C0}"); }
  }
  // Guid::Of is usable at compile time, so this comparison is checked by the compiler.
  static_assert(Guid::Of("{00000000-0000-0000-C000-000000000046}") == IUnknown::kIid);
  EXPECT_NE(GuidHash()(IUnknown::kIid), GuidHash()(IClassFactory::kIid));
}

struct ISample : IDispatch {
  static constexpr Guid kIid = Guid::Of("{11111111-2222-3333-4444-555555555555}");
};

// A sink that counts its calls and sets a Cancel it is given.
class Sample final : public ISample, public ComObjectBase {
 public:
  explicit Sample(int* alive, ComModule* module = nullptr) : alive_(alive) {
    ++*alive_;
    // While the lock is held, the module's CanUnloadNow answers S_FALSE.
    if (module) lock_.emplace(*module);
  }
  ~Sample() override { --*alive_; }
  // The sink IID is answered with the IDispatch base. That lets a ConnectionPoint for sinkIid
  // accept a Sample; every other IID is handled by QueryInterfaceOf.
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (iid == sinkIid && out) {
      *out = static_cast<IDispatch*>(this);
      AddRefImpl();
      return S_OK;
    }
    return QueryInterfaceOf<ISample, IDispatch>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant*) override {
    calls.push_back(dispid);
    for (auto& p : params) {
      // AsBoolRef gives a pointer only for a by-reference bool. Other parameters are left alone.
      if (bool* cancel = p.AsBoolRef()) *cancel = true;
    }
    return S_OK;
  }
  std::vector<int32_t> calls;
  static constexpr Guid sinkIid = Guid::Of("{99999999-2222-3333-4444-555555555555}");

 private:
  int* alive_;
  std::optional<ModuleLock> lock_;
};

TEST(ComTest, ReferencesAndInterfaces) {
  int alive = 0;
  {
    ComPtr<ISample> s = MakeComObject<Sample, ISample>(&alive);
    EXPECT_EQ(alive, 1);
    ComPtr<IUnknown> unk = s.As<IUnknown>();
    ComPtr<IDispatch> disp = s.As<IDispatch>();
    EXPECT_TRUE(unk && disp);
    EXPECT_EQ(static_cast<void*>(unk.Get()), static_cast<void*>(s.Get()));
    EXPECT_FALSE(s.As<IClassFactory>());
    // `out` starts non-null so the test can see a failed query clear it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(s->QueryInterface(IClassFactory::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->QueryInterface(IUnknown::kIid, nullptr), E_POINTER);
    s.Reset();
    // The IUnknown and IDispatch pointers still hold references, so the object is still alive.
    EXPECT_EQ(alive, 1);  // the other pointers keep it
  }
  EXPECT_EQ(alive, 0);
}

TEST(ComTest, ConnectionPointFiresInOrderAndUnadvises) {
  int alive = 0;
  {
    auto cp = MakeComObject<ConnectionPoint>(Sample::sinkIid);
    auto a = MakeComObject<Sample>(&alive);
    auto b = MakeComObject<Sample>(&alive);
    uint32_t ca = 0, cb = 0, cx = 0;
    EXPECT_EQ(cp->Advise(static_cast<ISample*>(a.Get()), &ca), S_OK);
    EXPECT_EQ(cp->Advise(static_cast<ISample*>(b.Get()), &cb), S_OK);
    EXPECT_NE(ca, cb);
    // A sink without the connection's interface is refused.
    auto other = MakeComObject<ConnectionPoint>(IUnknown::kIid);
    // A ConnectionPoint object does not answer the sink IID, so Advise refuses it.
    EXPECT_EQ(cp->Advise(static_cast<IConnectionPoint*>(other.Get()), &cx), E_NOINTERFACE);

    bool cancel = false;
    DispParams params{Variant(int32_t(7)), Variant("text"), Variant::ByRef(&cancel)};
    cp->Fire(251, params);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(a->calls, std::vector<int32_t>{251});
    // Only the by-reference bool changes; the value parameters come back as they went in.
    EXPECT_EQ(*params[0].AsInt(), 7);
    EXPECT_EQ(*params[1].AsText(), "text");

    EXPECT_EQ(cp->Unadvise(ca), S_OK);
    // A cookie that has already been removed is no longer known.
    EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
    cp->Fire(252, params);
    EXPECT_EQ(a->calls.size(), 1u);
    EXPECT_EQ(b->calls, (std::vector<int32_t>{251, 252}));
    EXPECT_EQ(cp->Count(), 1u);
  }
  EXPECT_EQ(alive, 0);  // the connection point let go of its sinks
}

TEST(ComTest, ModuleCountsObjectsAndFactories) {
  int alive = 0;
  static constexpr Guid kClass = Guid::Of("{12345678-0000-0000-0000-000000000001}");
  // The factory lambda captures `module` by reference, and it is set only after the module is
  // built. That is in time because objects are created later.
  ComModule* module = nullptr;
  ComModule m({{kClass, "Lib.Sample", "Lib.Sample.1", "Sample Class", [&](const Guid& iid, void** out) {
                  return MakeComObject<Sample, ISample>(&alive, module)->QueryInterface(iid, out);
                }}});
  module = &m;
  EXPECT_EQ(m.CanUnloadNow(), S_OK);

  ComPtr<IClassFactory> factory;
  EXPECT_EQ(m.GetClassObject(Guid::Of("{12345678-0000-0000-0000-000000000002}"), IClassFactory::kIid,
                             factory.PutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(m.GetClassObject(kClass, IClassFactory::kIid, factory.PutVoid()), S_OK);
  // A live factory is enough to keep the module from unloading.
  EXPECT_EQ(m.CanUnloadNow(), S_FALSE);  // a factory is alive

  ComPtr<ISample> obj;
  auto outer = MakeComObject<Sample>(&alive);
  // Passing an outer object asks for aggregation, which this factory refuses.
  EXPECT_EQ(factory->CreateInstance(static_cast<ISample*>(outer.Get()), ISample::kIid, obj.PutVoid()),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(nullptr, ISample::kIid, obj.PutVoid()), S_OK);
  void* none = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IClassFactory::kIid, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  factory.Reset();
  EXPECT_EQ(m.CanUnloadNow(), S_FALSE);  // the object is alive
  obj.Reset();
  EXPECT_EQ(m.CanUnloadNow(), S_OK);
  // The object the factory created is gone, and the module did not count `outer`.
  EXPECT_EQ(alive, 1);  // only `outer`
}

}  // namespace
