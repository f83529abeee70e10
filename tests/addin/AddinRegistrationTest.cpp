/*
 * Loads the add-in library directly and drives its four exported server functions to check
 * registration, unregistration, class objects and unloading. ExpectedClassesRoot spells out the
 * lines registration must leave, in the "key|value=data" form Dump reads back, with bare paths for
 * keys that hold no values. The fixture loads the library once per test and TearDown frees it,
 * expecting it to be gone afterwards, so each test must balance every load and release every
 * object it makes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/AddinClasses.h"
#include "platform/BrowserInterfaces.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;
using addintest::Dump;
using addintest::Proc;

// The helper-object key under the local machine hive, where registration adds a subkey named after
// the helper's class id.
constexpr const char* kBho = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// What registration must leave in HKEY_CLASSES_ROOT, written out from the class table.
std::vector<std::string> ExpectedClassesRoot(const std::string& lib) {
  struct Class {
    const char* clsid;
    const char* name;
  } const classes[] = {
      {"{A24722C0-7B01-4F67-955C-89A27F0B26C0}", "KvrlnBHO"},
      {"{B121CF77-D99F-4453-8D43-94BDC16A8633}", "KvDhtml"},
      {"{3B0176CF-2508-4F35-A89F-D0BB15686860}", "KvWmp7"},
      {"{9C44B337-2FAE-45DD-87E4-511328E8D8BC}", "KvRma6"},
      {"{EF6B5EA3-1D0A-4DEC-A58F-295CF211C210}", "IECallbackButton"},
  };
  const std::string typeLib = "{2277B31E-A9D3-4990-AF13-611753928060}";
  std::vector<std::string> out;
  for (const auto& c : classes) {
    // For "KvrlnBHO" these are "KvrlnBrsrCtrl.KvrlnBHO", "KvrlnBrsrCtrl.KvrlnBHO.1" and "KvrlnBHO
    // Class".
    const std::string vi = std::string("KvrlnBrsrCtrl.") + c.name, ver = vi + ".1", disp = std::string(c.name) + " Class";
    const std::string k = std::string("CLSID\\") + c.clsid;
    // Twelve lines for each of the five classes, which with the type library's four make 64 lines
    // in all.
    for (const std::string& line :
         {ver + "|=" + disp, ver + "\\CLSID|=" + c.clsid, vi + "|=" + disp, vi + "\\CLSID|=" + c.clsid,
          vi + "\\CurVer|=" + ver, k + "|=" + disp, k + "\\ProgID|=" + ver, k + "\\VersionIndependentProgID|=" + vi,
          k + "\\Programmable", k + "\\InprocServer32|=" + lib, k + "\\InprocServer32|ThreadingModel=Apartment",
          k + "\\TypeLib|=" + typeLib}) {
      out.push_back(line);
    }
  }
  const std::string t = "TypeLib\\" + typeLib + "\\1.0";
  // The help directory is the directory that holds the library.
  for (const std::string& line : {t + "|=KvrlnBrsrCtrl 1.0 Type Library", t + "\\0\\win32|=" + lib, t + "\\FLAGS|=0",
                                  t + "\\HELPDIR|=" + std::filesystem::path(lib).parent_path().string()}) {
    out.push_back(line);
  }
  // Sorted because the equality checks compare Dump's lines with these in order.
  std::sort(out.begin(), out.end());
  return out;
}

class AddinRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = LoadModule(addintest::AddinLibrary());
    ASSERT_TRUE(m) << m.error().message();
    module_ = *m;
    reg_ = Proc<HRESULT (*)()>(module_, "DllRegisterServer");
    unreg_ = Proc<HRESULT (*)()>(module_, "DllUnregisterServer");
    canUnload_ = Proc<HRESULT (*)()>(module_, "DllCanUnloadNow");
    getClass_ = Proc<HRESULT (*)(const Guid&, const Guid&, void**)>(module_, "DllGetClassObject");
    // An ASSERT in SetUp ends the test before its body runs, so the body may call all four
    // pointers.
    ASSERT_TRUE(reg_ && unreg_ && canUnload_ && getClass_);
  }
  void TearDown() override {
    if (module_) { EXPECT_TRUE(FreeModule(module_)); }
    // Fails if the test left a load or a live object behind.
    EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
  }

  kvtest::KvRootScope root_;
  ModuleHandle module_ = nullptr;
  HRESULT (*reg_)() = nullptr;
  HRESULT (*unreg_)() = nullptr;
  HRESULT (*canUnload_)() = nullptr;
  HRESULT (*getClass_)(const Guid&, const Guid&, void**) = nullptr;
};

TEST_F(AddinRegistrationTest, RegisterWritesTheClassesTypeLibraryAndHelperKey) {
  const std::string lib = std::filesystem::canonical(addintest::AddinLibrary()).string();
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(Dump(RegistryHive::ClassesRoot, ""), ExpectedClassesRoot(lib));
  // Only the helper class gets a helper-object key; the other four classes do not.
  EXPECT_EQ(Dump(RegistryHive::LocalMachine, kBho), std::vector<std::string>{"{A24722C0-7B01-4F67-955C-89A27F0B26C0}"});

  // Again over stale entries: the class key is replaced whole, the type library too.
  auto clsid = RegistryKey::Open(RegistryHive::ClassesRoot, "CLSID\\{A24722C0-7B01-4F67-955C-89A27F0B26C0}");
  ASSERT_TRUE(clsid);
  ASSERT_FALSE(clsid->CreateSubKey("InprocServer32\\Stale").error());
  ASSERT_FALSE(clsid->SetString("Stale", "x"));
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::ClassesRoot,
                                   "CLSID\\{A24722C0-7B01-4F67-955C-89A27F0B26C0}\\InprocServer32")
                   ->SetString("", "/old/place/libKvrlnBrsrCtrl.so"));
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::ClassesRoot,
                                   "TypeLib\\{2277B31E-A9D3-4990-AF13-611753928060}\\1.0\\9\\win32")
                   .error());
  // The second registration drops the stale value, the stale subkey, the old library path and the
  // extra entry under the type library's 1.0, so the dump matches the first one exactly.
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(Dump(RegistryHive::ClassesRoot, ""), ExpectedClassesRoot(lib));
}

TEST_F(AddinRegistrationTest, UnregisterRemovesWhatRegistrationWrote) {
  // Keys of other servers stay.
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}")
                   ->SetString("", "Other"));
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::LocalMachine, std::string(kBho) + "\\{00000000-1111-2222-3333-444444444444}")
                   .error());
  // The foreign helper-object key is created once, before the loop, and the run without the helper
  // key deletes the whole tree, so that key is checked only in the first run.
  for (bool helperKey : {true, false}) {
    SCOPED_TRACE(helperKey ? "with the helper-object key" : "without it");
    ASSERT_EQ(reg_(), S_OK);
    // Unregistration must still succeed when its helper-object key is already gone.
    if (!helperKey) { ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine, kBho)); }
    EXPECT_EQ(unreg_(), S_OK);
    // Only the foreign class key and the now empty TypeLib key are left.
    EXPECT_EQ(Dump(RegistryHive::ClassesRoot, ""),
              (std::vector<std::string>{"CLSID\\{00000000-1111-2222-3333-444444444444}|=Other", "TypeLib"}));
    if (helperKey) {
      EXPECT_EQ(Dump(RegistryHive::LocalMachine, kBho),
                std::vector<std::string>{"{00000000-1111-2222-3333-444444444444}"});
    }
  }
  EXPECT_EQ(unreg_(), S_OK);  // nothing left to remove
}

TEST_F(AddinRegistrationTest, ClassObjectsAndUnloadingFollowTheLiveObjects) {
  ComPtr<IClassFactory> factory;
  // This id differs from the helper's only in its last digit, and no class object is given for it.
  EXPECT_EQ(getClass_(Guid::Of("{A24722C0-7B01-4F67-955C-89A27F0B26C1}"), IClassFactory::kIid, factory.PutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  // Nothing is alive yet, so the library reports that it can be unloaded.
  EXPECT_EQ(canUnload_(), S_OK);

  struct Row {
    Guid clsid;
    Guid iid;
  } const rows[] = {
      {CLSID_KvrlnBHO, IObjectWithSite::kIid},       {CLSID_KvrlnBHO, IKvrlnBHO::kIid},
      {CLSID_KvDhtml, IKvDhtml::kIid},               {CLSID_KvWmp7, IKvWmp7::kIid},
      {CLSID_KvRma6, IDispatch::kIid},               {CLSID_IECallbackButton, IOleCommandTarget::kIid},
      {CLSID_IECallbackButton, IObjectWithSite::kIid},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.clsid.ToString());
    ASSERT_EQ(getClass_(r.clsid, IClassFactory::kIid, factory.PutVoid()), S_OK);
    EXPECT_EQ(canUnload_(), S_FALSE);  // the factory
    ComPtr<IUnknown> obj;
    ASSERT_EQ(factory->CreateInstance(nullptr, r.iid, obj.PutVoid()), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnload_(), S_FALSE);  // the object
    // The library stays loaded while an object lives.
    EXPECT_FALSE(FreeModule(module_));
    EXPECT_TRUE(addintest::IsLoaded(addintest::AddinLibrary()));
    obj.Reset();
    // Unloading is allowed again only after both the factory and the object have been released.
    EXPECT_EQ(canUnload_(), S_OK);
    ASSERT_TRUE(LoadModule(addintest::AddinLibrary()));  // the use FreeModule dropped
  }

  // The toolbar button's command checks.
  ASSERT_EQ(getClass_(CLSID_IECallbackButton, IClassFactory::kIid, factory.PutVoid()), S_OK);
  ComPtr<IOleCommandTarget> button;
  ASSERT_EQ(factory->CreateInstance(nullptr, IOleCommandTarget::kIid, button.PutVoid()), S_OK);
  const Guid group = Guid::Of("{00000000-0000-0000-0000-000000000001}");
  // A group other than the null group is refused, command 1 is not supported, and a request for
  // help gets none.
  EXPECT_EQ(button->Exec(&group, 0, 0, nullptr, nullptr), OLECMDERR_E_UNKNOWNGROUP);
  EXPECT_EQ(button->Exec(nullptr, 1, 0, nullptr, nullptr), OLECMDERR_E_NOTSUPPORTED);
  EXPECT_EQ(button->Exec(nullptr, 0, OLECMDEXECOPT_SHOWHELP, nullptr, nullptr), OLECMDERR_E_NOHELP);
}

}  // namespace
