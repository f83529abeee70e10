/*
 * Tests how the add-in behaves in different hosts, starting with which host paths refuse loading
 * and which flags each host gets. It covers the media host's per-thread keyboard hooks, which turn
 * arrow keys into Tab and Shift+Tab, and which keep the library loaded until they are released. It
 * also covers registering and loading from a separate host process. That includes refusing a copy
 * in a world-writable folder, and loading no helper after unregistering.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/AddinClasses.h"
#include "platform/Window.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

using namespace kv;
using addintest::Proc;

TEST(AddinHostTest, HostPathDecidesLoadingAndFlags) {
  struct Row {
    const char* hostPath;
    bool loads;
    unsigned flags;
  } const rows[] = {
      {"C:\\WINDOWS\\explorer.exe", false, 0},
      {"C:\\WINDOWS\\EXPLORER.EXE", false, 0},
      {"c:\\windows\\Explorer.Exe", false, 0},
      {"/usr/bin/explorer", false, 0},
      {"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE", true, 0},
      {"/usr/bin/firefox", true, 0},
      {"C:\\Program Files\\America Online 9.0\\waol.exe", true, kHostAol},
      {"C:\\Program Files\\MSN\\MSNCoreFiles\\MSN6.EXE", true, kHostMsn},
      {"C:\\Program Files\\Windows Media Player\\wmplayer.exe", true, kHostMediaPlayer},
      {"/opt/media/wmplayer", true, kHostMediaPlayer},
      {"C:\\Program Files\\Real\\RealPlayer\\realplay.exe", true, kHostRealPlayer},
  };
  // Explorer paths, in any letter case and even as a Unix path, make loading fail with
  // operation_canceled and leave nothing mapped; every other row loads.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hostPath);
    SetModuleHostPath(r.hostPath);
    auto m = LoadModule(addintest::AddinLibrary());
    ASSERT_EQ(m.ok(), r.loads);
    if (!r.loads) {
      EXPECT_EQ(m.error(), std::errc::operation_canceled);
      EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
      continue;
    }
    // Plain browsers get 0 and known hosts get their own flag; the /opt/media/wmplayer row shows
    // that matching does not need the Windows path.
    EXPECT_EQ(Proc<unsigned (*)()>(*m, "KvAddinHostFlags")(), r.flags);
    EXPECT_TRUE(FreeModule(*m));
    // Freeing the only reference unmaps the library again.
    EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
  }
}

TEST(AddinHostTest, MediaHostTurnsArrowsIntoTabsAndDetachReleasesItsHooks) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  for (const char* host : {"/usr/bin/firefox", "C:\\Program Files\\Windows Media Player\\wmplayer.exe"}) {
    SCOPED_TRACE(host);
    const bool media = std::string(host).find("wmplayer") != std::string::npos;
    kvhost::BrowserHost browsers({host});
    // Arrows in a window below the browser window; in the media host they reach the
    // browser window as Shift+Tab and Tab.
    auto result = kvhost::RunScript(browsers, "open; open; window 0; key 37 content; key 39 embedding; key 37 top");
    ASSERT_TRUE(result.ok) << result.error;
    const std::string log = kvtest::JoinedLines(browsers.Log().Lines());
    EXPECT_NE(log.find("Helper 0 {A24722C0-7B01-4F67-955C-89A27F0B26C0} 0x00000000"), std::string::npos) << log;
    // Shift+Tab and Tab reach the top window only in the media host; elsewhere the content window
    // keeps its own arrow.
    EXPECT_EQ(log.find("KeyDown 0 top 9 shift\n") != std::string::npos, media) << log;
    EXPECT_EQ(log.find("KeyDown 0 top 9\n") != std::string::npos, media) << log;
    EXPECT_EQ(log.find("KeyDown 0 content 37") != std::string::npos, !media) << log;
    EXPECT_NE(log.find("KeyDown 0 top 37"), std::string::npos) << log;  // the browser window's own arrow
    // The translation leaves Shift released afterwards.
    EXPECT_EQ(GetKeyState(VK_SHIFT), 0);

    ThreadId threads[2];
    // Each thread id is read on that window's own thread, because hooks are counted per thread.
    for (int i = 0; i < 2; ++i) browsers.Window(i).Run([&, i] { threads[i] = CurrentThreadId(); });
    // Only the media host installs a WH_GETMESSAGE hook, exactly one on each window thread.
    for (ThreadId t : threads) EXPECT_EQ(HookCount(WH_GETMESSAGE, t), media ? 1u : 0u);

    auto m = LoadModule(addintest::AddinLibrary());
    ASSERT_TRUE(m);
    auto canUnload = Proc<HRESULT (*)()>(*m, "DllCanUnloadNow");
    // S_FALSE means the module still has live objects and must stay loaded.
    EXPECT_EQ(canUnload(), S_FALSE);  // the helper objects (and hooks)
    if (media) {
      // Detach releases the hooks of every thread, and with them their module locks.
      Proc<int (*)(int, const char*)>(*m, "KvModuleAttach")(kModuleDetach, host);
      for (ThreadId t : threads) EXPECT_EQ(HookCount(WH_GETMESSAGE, t), 0u);
    }
    FreeModule(*m);
    browsers.CloseAll();
    // Once this extra load, the module reference and the windows are gone, the library must be
    // unmapped in both hosts.
    EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
  }
}

TEST(AddinHostTest, HookKeepsTheLibraryLoadedAfterItsObjectsAreGone) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  // A bare file name is enough to select the media host.
  kvhost::BrowserHost browsers({"wmplayer.exe"});
  kvhost::BrowserWindow& w = browsers.Open();
  auto m = LoadModule(addintest::AddinLibrary());
  ASSERT_TRUE(m);
  auto canUnload = Proc<HRESULT (*)()>(*m, "DllCanUnloadNow");
  // A second helper of the same thread, sited and dropped: the thread's hook stays for
  // the first, so the library must stay.
  w.Run([&] {
    ComPtr<IObjectWithSite> extra;
    ASSERT_EQ(CreateInstance(CLSID_KvrlnBHO, IObjectWithSite::kIid, extra.PutVoid()), S_OK);
    extra->SetSite(static_cast<IWebBrowser2*>(&w.Browser()));
    // Setting and then clearing the site drops this extra helper's own hold on the library.
    extra->SetSite(nullptr);
  });
  // The first helper's hook on the thread still holds the library.
  EXPECT_EQ(canUnload(), S_FALSE);
  FreeModule(*m);
  browsers.CloseAll();
  EXPECT_FALSE(addintest::IsLoaded(addintest::AddinLibrary()));
}

// Runs the host program with arguments; its output and exit code.
std::pair<int, std::string> RunHost(const std::string& args, const std::filesystem::path& out) {
  // args goes into the shell command unquoted, so callers quote script text themselves.
  const std::string cmd = "timeout 60 " + addintest::HostProgram().string() + " " + args + " >" + out.string() + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // Returns -1 when the child did not exit normally, for example when timeout stops it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
}

TEST(AddinHostTest, AnotherProcessLoadsTheHelperFromTheRegistryAlone) {
  kvtest::KvRootScope root;
  const auto out = root.path() / "out.txt";
  // The canonical path is the one registered and later unregistered.
  const std::string lib = std::filesystem::canonical(addintest::AddinLibrary()).string();
  auto [rc, text] = RunHost("--register " + lib, out);
  ASSERT_EQ(rc, 0) << text;
  // The registration output includes the HRESULT returned by DllRegisterServer.
  EXPECT_NE(text.find("DllRegisterServer 0x00000000"), std::string::npos) << text;

  const std::string helperOk = "Helper 0 {A24722C0-7B01-4F67-955C-89A27F0B26C0} 0x00000000";
  // This process knows the library only through the registry entries written above.
  std::tie(rc, text) = RunHost("-e 'open; navigate http://a.example/; expect " + helperOk + "'", out);
  EXPECT_EQ(rc, 0) << text;
  // The shell's path refuses the library, so no helper runs there.
  std::tie(rc, text) = RunHost("--host-path 'C:\\WINDOWS\\Explorer.EXE' -e 'open; expect-not " + helperOk + "'", out);
  EXPECT_EQ(rc, 0) << text;

  // A copy in a folder anyone can write is refused, registered or named in the registry.
  const auto shared = root.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  std::filesystem::copy_file(lib, shared / "libKvrlnBrsrCtrl.so");
  std::tie(rc, text) = RunHost("--register " + (shared / "libKvrlnBrsrCtrl.so").string(), out);
  // Registering the copy makes the host program exit with status 1 and print Permission denied.
  EXPECT_EQ(rc, 1) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  // The registered InprocServer32 entry is pointed straight at the shared copy; the helper then
  // reports a failure HRESULT instead of S_OK.
  ASSERT_FALSE(RegistryKey::Open(RegistryHive::ClassesRoot,
                                 "CLSID\\{A24722C0-7B01-4F67-955C-89A27F0B26C0}\\InprocServer32")
                   ->SetString("", (shared / "libKvrlnBrsrCtrl.so").string()));
  std::tie(rc, text) = RunHost("-e 'open; expect Helper 0 {A24722C0-7B01-4F67-955C-89A27F0B26C0} 0x80070005'", out);
  EXPECT_EQ(rc, 0) << text;

  // Unregistered, no helper loads at all.
  std::tie(rc, text) = RunHost("--unregister " + lib, out);
  EXPECT_EQ(rc, 0) << text;
  // After unregistering, not even a failing Helper line appears.
  std::tie(rc, text) = RunHost("-e 'open; expect-not Helper'", out);
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
