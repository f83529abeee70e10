#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KvrlnBrsrCtrl/BlockedSound.h"
#include "common/Brand.h"
#include "platform/MessageChannel.h"
#include "platform/ProductSettings.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

using namespace kv;

void SetSetting(const char* name, uint32_t value) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->SetDword(name, value));
}

// A click some levels below the browser window, then a page's request for a window: the
// click lets it open only where the host's rule counts it.
TEST(AddinPopupTest, HostRulesDecideWhichClicksCount) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  SetSetting("KillPopups", 1);
  SetSetting("PopupAggress", 1);
  struct Row {
    const char* host;
    int depth;        // nested windows below the content window (itself 2 below the top)
    bool opens;
  } const rows[] = {
      {"/usr/bin/firefox", 1, true},  {"/usr/bin/firefox", 3, true}, {"msn6.exe", 0, true},
      {"msn6.exe", 1, false},         {"waol.exe", 2, true},         {"waol.exe", 3, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.host) + " depth " + std::to_string(r.depth));
    kvhost::BrowserHost browsers({r.host});
    std::string target = r.depth ? std::to_string(r.depth) : "content";
    auto result = kvhost::RunScript(
        browsers, "open; depth " + std::to_string(r.depth) + "; navigate http://a.example/; advance 100; click " +
                      target + "; advance 50; newwindow; expect Cancel NewWindow2 " + (r.opens ? "0" : "1"));
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    browsers.CloseAll();
  }
}

// Hosts that embed the browser site the helper before the "Shell Embedding" window
// exists; the helper takes that window as its browser window when it is made, so the
// host's level rule counts from it. A second embedding after the first is destroyed
// is taken again.
TEST(AddinPopupTest, EmbeddedBrowsersTakeTheirShellEmbeddingWindow) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  SetSetting("KillPopups", 1);
  SetSetting("PopupAggress", 1);
  struct Row {
    const char* host;
    const char* before;  // what happens to the windows before the click
    int depth;           // nested windows below the content window (itself 1 below the embedding)
    bool opens;
  } const rows[] = {
      {"waol.exe", "embed", 3, true},           {"waol.exe", "embed", 4, false},
      {"msn6.exe", "embed", 1, true},           {"msn6.exe", "embed", 2, false},
      {"waol.exe", "embed; unembed; embed", 4, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.host) + " " + r.before + " depth " + std::to_string(r.depth));
    kvhost::BrowserHost browsers({r.host});
    auto result = kvhost::RunScript(
        browsers, std::string("open-embedded; ") + r.before + "; depth " + std::to_string(r.depth) +
                      "; navigate http://a.example/; advance 100; click " + std::to_string(r.depth) +
                      "; advance 50; newwindow; expect Cancel NewWindow2 " + (r.opens ? "0" : "1"));
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    browsers.CloseAll();
  }
}

// A before-unload more than 200 ms after the navigation began marks a page leaving on
// its own: then a recent click no longer lets it open a window.
TEST(AddinPopupTest, LeavingPatternAtItsBoundary) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  SetSetting("KillPopups", 1);
  SetSetting("PopupAggress", 1);
  for (auto [after, opens] : {std::pair{199, true}, {200, true}, {201, false}}) {
    SCOPED_TRACE(after);
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    auto result = kvhost::RunScript(browsers, "open; navigate http://a.example/; click; advance " +
                                                  std::to_string(after) + "; beforeunload; advance 10; newwindow; " +
                                                  "expect Cancel NewWindow2 " + (opens ? "0" : "1"));
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    browsers.CloseAll();
  }
}

TEST(AddinPopupTest, BlockedPopupsAreCountedPerWindowAndPosted) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  std::vector<std::pair<int64_t, int64_t>> got;
  const char* name = GetBrand().GetHelperWindowName();
  const uint32_t magic = MessageChannel::RegisterMessage(GetBrand().GetUiMessageName());
  auto ui = MessageWindow::Create(name, name, [&](const WindowMessage& m) -> int64_t {
    if (m.message == magic) got.emplace_back(m.wparam, m.lparam);
    return 0;
  });
  ASSERT_TRUE(ui) << ui.error().message();

  kvhost::BrowserHost browsers({"/usr/bin/firefox"});
  // "KillPopups" missing: every window opens and nothing is counted.
  auto result = kvhost::RunScript(browsers, "open; navigate http://a.example/; newwindow; expect Cancel NewWindow2 0");
  ASSERT_TRUE(result.ok) << result.error;
  SetSetting("KillPopups", 1);
  // Right after the page's events, with no user action, windows are cancelled; each
  // browser window counts its own.
  result = kvhost::RunScript(browsers,
                             "window 0; newwindow; expect Cancel NewWindow2 1; open; navigate http://b.example/; "
                             "newwindow; window 0; newwindow; expect Cancel NewWindow2 1");
  ASSERT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
  // A click just before lets the next one open: the earlier cancel does not stick.
  result = kvhost::RunScript(browsers, "window 0; click; advance 10; newwindow; expect Cancel NewWindow2 0");
  ASSERT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
  SetSetting("KillPopups", 0);
  result = kvhost::RunScript(browsers, "window 1; newwindow; expect Cancel NewWindow2 0");
  ASSERT_TRUE(result.ok) << result.error;

  ASSERT_TRUE(kvtest::WaitUntil([&] {
    (*ui)->Pump(std::chrono::milliseconds(50));
    return got.size() >= 3;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{-800, 1}, {-800, 1}, {-800, 2}}));
  browsers.CloseAll();
}

}  // namespace

namespace {

// A window that opens on an advertisement closes only when another browser window is
// open in the process and the user did not last click this one.
TEST(AddinPopupTest, AdWindowsCloseUnlessTheUserIsThere) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  const char* urls[] = {"http://a.example/index.html", "http://a.example/sponsor/x.html",
                        "http://a.example/ads/x.html"};
  enum Clicked { kNone, kThis, kOther };
  for (int adClass = 0; adClass < 3; ++adClass) {
    for (int windows : {1, 2}) {
      for (Clicked clicked : {kNone, kThis, kOther}) {
        if (windows == 1 && clicked == kOther) continue;
        const bool closes = adClass == 2 && windows == 2 && clicked != kThis;
        SCOPED_TRACE("class " + std::to_string(adClass) + " windows " + std::to_string(windows) + " clicked " +
                     std::to_string(clicked));
        kvhost::BrowserHost browsers({"/usr/bin/firefox"});
        std::string script = "open; navigate http://a.example/; ";
        if (windows == 2) script += "open; navigate http://b.example/; window 0; ";
        if (clicked == kThis) script += "click; ";
        if (clicked == kOther) script += "window 1; click; window 0; ";
        script += "advance 100; navigate " + std::string(urls[adClass]) + "; " +
                  (closes ? "expect Quit" : "expect-not Quit");
        auto result = kvhost::RunScript(browsers, script);
        EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
        browsers.CloseAll();
      }
    }
  }
}

}  // namespace

namespace {

class RecordingSink : public kv::addin::SoundSink {
 public:
  void Play(const uint8_t* wav, size_t size) override {
    std::lock_guard lock(mu);
    played.emplace_back(reinterpret_cast<const char*>(wav), size);
  }
  std::mutex mu;
  std::vector<std::string> played;
};

// A blocked window sounds the add-in's own WAVE image only with "BlockSoundEnable" set.
TEST(AddinPopupTest, BlockedWindowsSoundOnlyWhenAskedTo) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  auto m = LoadModule(addintest::AddinLibrary());
  ASSERT_TRUE(m);
  auto wav = FindModuleResource(*m, "sound", "205");
  ASSERT_TRUE(wav);
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  auto setSink = addintest::Proc<void (*)(kv::addin::SoundSink*)>(*m, "KvSetSoundSink");
  ASSERT_TRUE(setSink);
  RecordingSink sink;
  setSink(&sink);
  SetSetting("KillPopups", 1);
  SetSetting("PopupAggress", 2);
  for (uint32_t enabled : {0u, 1u}) {
    SCOPED_TRACE(enabled);
    SetSetting("BlockSoundEnable", enabled);
    sink.played.clear();
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    // Level 2 lets a page that is not unloading open a window only after a quiet time:
    // two blocked, one allowed.
    auto result = kvhost::RunScript(browsers,
                                    "open; navigate http://a.example/; beforeunload; newwindow; "
                                    "expect Cancel NewWindow2 1; "
                                    "newwindow; advance 2000; newwindow; expect Cancel NewWindow2 0");
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    browsers.CloseAll();
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.played.size(), enabled ? 2u : 0u);
    for (const auto& p : sink.played) EXPECT_EQ(p, *wav);
  }
  setSink(nullptr);
  FreeModule(*m);
}

std::mutex g_traceMutex;
std::vector<std::string> g_traces;

void RecordTrace(const char* line) {
  std::lock_guard lock(g_traceMutex);
  g_traces.emplace_back(line);
}

// The debug trace: a sink's life, the release's hit-test code, OnQuit and each decision.
TEST(AddinPopupTest, DebugTraceFollowsTheSink) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  auto m = LoadModule(addintest::AddinLibrary());
  ASSERT_TRUE(m);
  auto setSink = addintest::Proc<void (*)(void (*)(const char*))>(*m, "KvSetTraceSink");
  ASSERT_TRUE(setSink);
  setSink(&RecordTrace);
  SetSetting("KillPopups", 1);
  SetSetting("PopupAggress", 2);
  {
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    auto result = kvhost::RunScript(browsers,
                                    "open; navigate http://a.example/; click; beforeunload; newwindow; "
                                    "advance 2000; newwindow; close");
    EXPECT_TRUE(result.ok) << result.error;
    browsers.CloseAll();
  }
  setSink(nullptr);
  FreeModule(*m);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_traceMutex);
    lines.swap(g_traces);
  }
  std::string all = kvtest::JoinedLines(lines);
  ASSERT_GE(lines.size(), 6u) << all;
  EXPECT_EQ(lines.front().rfind("Created CWinSink 0x", 0), 0u) << all;
  EXPECT_NE(lines.front().find(" ,ThreadId 0x"), std::string::npos) << all;
  std::vector<std::string> rest(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(rest, (std::vector<std::string>{"HTCLIENT\n", "Decision suppress\n", "Decision don't suppress\n",
                                             "OnQuit\n"}))
      << all;
  EXPECT_EQ(lines.back().rfind("Deleting CWinSink ,ThreadId 0x", 0), 0u) << all;
}

}  // namespace
