/*
 * Drives two browser windows from two threads at once, each through twenty rounds of navigation, a
 * click, a key, a new-window request, and creating each add-in class, attaching and then detaching
 * a site where the object takes one. The host log then shows that each request was decided, and
 * the library's unloading shows that every object was released.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/AddinClasses.h"
#include "platform/ProductSettings.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

using namespace kv;

// Two browser windows, each on its own thread, create, use and release the add-in's
// objects at the same time.
TEST(AddinThreadTest, TwoBrowserWindowsOnTwoThreads) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  // The popup killer on: each window's sink decides and posts its count.
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath())->SetDword("KillPopups", 1));
  for (const char* host : {"/usr/bin/firefox", "wmplayer.exe"}) {
    SCOPED_TRACE(host);
    kvhost::BrowserHost browsers({host});
    browsers.Open();
    browsers.Open();
    auto drive = [&](int index) {
      kvhost::BrowserWindow& w = browsers.Window(index);
      for (int round = 0; round < 20; ++round) {
        w.Run([&] {
          w.Navigate("http://site" + std::to_string(index) + ".example/" + std::to_string(round), {});
          // Odd rounds pass true, so both values of the second argument are exercised.
          w.Click("content", round % 2 == 1);
          w.Key(VK_LEFT, "content");
          w.NewWindow();
          for (const auto& c : kAddinClasses) {
            ComPtr<IUnknown> obj;
            EXPECT_EQ(CreateInstance(c.clsid, IUnknown::kIid, obj.PutVoid()), S_OK);
            if (auto site = obj.As<IObjectWithSite>()) {
              // Attaching and detaching at once hands the object this window's browser and then
              // takes it back.
              site->SetSite(static_cast<IWebBrowser2*>(&w.Browser()));
              site->SetSite(nullptr);
            }
          }
        });
      }
    };
    std::thread a(drive, 0), b(drive, 1);
    a.join();
    b.join();
    auto log = browsers.Log().Lines();
    // Two windows times twenty rounds, one request each, gives 40 decisions, whichever way each
    // went.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Cancel NewWindow2 0") +
                  std::count(log.begin(), log.end(), "Cancel NewWindow2 1"),
              40);
    browsers.CloseAll();
    // The library is unloaded only once every object made on both threads has gone.
    EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
  }
}

}  // namespace
