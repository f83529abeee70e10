// The library's frame: export table, start and stop, key name, refresh values, the
// hidden window's text hook, and the exports that still answer as failed calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Class and title of the hidden window. The child creates it, the parent finds it by both, and the
// last two text requests return this title.
constexpr const char* kFrameHelper = "Kelvarion helper class";
const std::string kFrameKey = std::string("SOFTWARE\\") + ProductId();
const std::string kLibrary = std::string(KV_BINARY_DIR) + "/lib/libkvrclnt.so";

// Every name the library must export; the first test checks the count and that nothing else is
// defined.
const char* const kExports[] = {
    "GetAppRegSubKeyStr", "AskDisable1", "AskDisable2", "BelongsToDomain", "CanBrowse",
    "CanLoadPicsFromOtherDomains", "CheckAvFiles", "CheckChangedParameters", "CheckNetworkConnection",
    "CheckSite", "ClearRefreshUrl", "EstablishNetworkConnection", "Execute", "GetPolicyType",
    "GetRefreshUrl", "GetTrueHostByName", "InitKVRCLNT", "IsParentalControlEnabled", "LaunchUI",
    "PControlSettingsOK", "RestartProxy", "SaveChangedParameters", "SetPlus", "ShowSpeed", "ShowState",
    "ShowStatus", "ShutdownKVRCLNT", "StartMsHtmlConfig", "StopMsHtmlConfig", "StopUI",
    "avDownloadComplete", "avDownloadStart", "avForceDownloadComplete", "downloadFileAsynch", "freeMemory",
    "getArgInt", "getArgStr", "getCurrentPath", "getFromWeb", "getFromWeb1", "getFromWeb2",
    "getRASConnection", "localExists1", "readLocal", "readLocal1", "startProc", "writeLocal", "writeLocal1",
};

TEST(Frame, ExportTableIsWholeAndAlone) {
  ASSERT_EQ(std::size(kExports), 48u);
  // RTLD_NOLOAD first reuses a copy already loaded in the process; a fresh load is made only if
  // there is none.
  void* lib = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) lib = ::dlopen(kLibrary.c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name : kExports) {
    SCOPED_TRACE(name);
    EXPECT_NE(::dlsym(lib, name), nullptr);
  }
  EXPECT_EQ(::dlsym(lib, "_ZN2kv11CKvrclntApp3GetEv"), nullptr);  // no C++ interface
  ::dlclose(lib);

  // The dynamic symbol table holds the exports and nothing else defined.
  FILE* nm = ::popen(("nm -D --defined-only " + kLibrary + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> defined;
  char line[4096];
  while (std::fgets(line, sizeof line, nm)) {
    std::string l(line);
    // nm ends each line with the symbol name, after the last space.
    auto space = l.rfind(' ');
    std::string name = l.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    defined.insert(name);
  }
  // Skips only when nm failed and printed nothing; a failed run that did print output is still
  // compared.
  if (::pclose(nm) != 0 && defined.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(defined, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

TEST(Frame, StartAndStop) {
  // Three rounds show that the library starts again after each shutdown: init returns 0 and
  // shutdown returns false every time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(InitKVRCLNT(), 0);
    EXPECT_FALSE(ShutdownKVRCLNT());
  }
}

TEST(Frame, IntegrityAnswerBeforeAnyCheckIsTrue) {
  // The parent reruns this test alone in a child process, so the checks below run in a process
  // that has made no integrity check before.
  if (!kvtest::IsChild()) {
    kvtest::KvRootScope root;
    int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter());
    EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
    return;
  }
  // The first answer is true. After a check that fails, both kinds of call answer false.
  EXPECT_TRUE(PControlSettingsOK(false));
  EXPECT_FALSE(PControlSettingsOK(true));  // there is no store
  EXPECT_FALSE(PControlSettingsOK(false));
}

TEST(Frame, KeyNameOfTheProgramFolder) {
  const std::string folder = fs::path(kvtest::SelfPath()).parent_path().filename().string();
  const std::string want = "SOFTWARE\\" + folder;
  const int n = static_cast<int>(want.size());
  std::string buffer(want.size() + 8, '#');
  // A buffer of n + 1 bytes receives the name and its zero, and the length comes back. With
  // exactly n bytes, or with no buffer, the needed length comes back negated and the buffer is
  // left as it was.
  EXPECT_EQ(GetAppRegSubKeyStr(buffer.data(), n + 1), n);
  EXPECT_EQ(std::string(buffer.c_str()), want);
  std::string exact(want.size() + 8, '#');
  EXPECT_EQ(GetAppRegSubKeyStr(exact.data(), n), -n);
  EXPECT_EQ(exact, std::string(want.size() + 8, '#'));
  EXPECT_EQ(GetAppRegSubKeyStr(nullptr, 100), -n);
}

TEST(Frame, RefreshRequestValues) {
  kvtest::KvRootScope root;
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, kFrameKey);
  ASSERT_TRUE(key.ok());
  // 99 is a marker: while no refresh values exist, the count must not be written.
  uint32_t refresh = 99;
  EXPECT_STREQ(GetRefreshUrl(&refresh, ProductId()), "");
  EXPECT_EQ(refresh, 99u);
  // The test requires these setters to return false.
  ASSERT_FALSE(key->SetDword("Refresh", 2));
  ASSERT_FALSE(key->SetString("RefreshUrl", "http://www.example.test/page"));
  EXPECT_STREQ(GetRefreshUrl(&refresh, ""), "http://www.example.test/page");
  EXPECT_EQ(refresh, 2u);
  // A 10000-character URL comes back cut to its first 8181 characters.
  ASSERT_FALSE(key->SetString("RefreshUrl", std::string(10000, 'u')));
  EXPECT_EQ(std::string(GetRefreshUrl(nullptr, nullptr)), std::string(8181, 'u'));
  // After ClearRefreshUrl the URL reads as empty, and the count is again left alone.
  ClearRefreshUrl();
  refresh = 5;
  EXPECT_STREQ(GetRefreshUrl(&refresh, nullptr), "");
  EXPECT_EQ(refresh, 5u);
}

TEST(Frame, PendingExportsAnswerAsFailedCalls) {
  // An all-zero record has an empty name, so mismatch must keep its marker value 7.
  FileCheck check{};
  check.mismatch = 7;
  EXPECT_EQ(CheckAvFiles(&check), nullptr);
  EXPECT_EQ(check.mismatch, 7);
}

// The setup hook: called in the user interface's process on its hidden window, it
// makes the window's next text request answer the program path; then the title again.
TEST(Frame, HookAnswersTheProgramPathOnce) {
  if (kvtest::IsChild()) {
    auto window = MessageWindow::Create(kFrameHelper, kFrameHelper, [](const WindowMessage&) -> int64_t { return 0; });
    if (!window.ok()) std::exit(3);
    // Exit codes 3 to 6 tell the parent which step failed. Registering the window's handle with -1
    // returns 0, and the next call with that handle returns 1.
    if (startProc(0, 0, 0) != 1) std::exit(4);  // found, not yet told which window is ours
    if (startProc(-1, 0, reinterpret_cast<intptr_t>(window->get())) != 0) std::exit(5);
    if (startProc(0, 0, reinterpret_cast<intptr_t>(window->get())) != 1) std::exit(6);
    // The ready file releases the parent. The child then keeps its window alive until the parent
    // writes done.
    std::ofstream(fs::path(RootOverride()) / "ready") << "";
    kvtest::WaitUntil([] { return fs::exists(fs::path(RootOverride()) / "done"); }, seconds(60));
    std::exit(0);
  }
  kvtest::KvRootScope root;
  // Before the child has made its window, the call is passed on and returns 0.
  EXPECT_EQ(startProc(0, 0, 0), 0);  // no hidden window: passed on
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(root.path() / "ready"); }, seconds(30)));
  auto window = MessageChannel::FindWindow(kFrameHelper, kFrameHelper);
  ASSERT_TRUE(window.ok());
  // There are three text requests: the first gets the canonical program path, and the next two get
  // the window's title.
  auto first = MessageChannel::GetText(*window, seconds(10));
  auto second = MessageChannel::GetText(*window, seconds(10));
  auto third = MessageChannel::GetText(*window, seconds(10));
  // done is written and the child awaited before any assertion, so a failed assertion cannot leave
  // the child waiting.
  std::ofstream(root.path() / "done") << "";
  EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, fs::canonical(kvtest::SelfPath()).string());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, kFrameHelper);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, kFrameHelper);
}

TEST(Frame, LaunchUiWithoutTheProgramIsSilent) {
  kvtest::KvRootScope root;
  // The test checks only that the call returns.
  LaunchUI();  // there is no KvUi beside the test program
  SUCCEED();
}

}  // namespace
}  // namespace kv
