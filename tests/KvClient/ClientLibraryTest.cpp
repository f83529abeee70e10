/*
 * Checks that the client library and module manager post their state, restart and question notices
 * as a registered window message. The message reaches the UiReceiver helper window or, when there
 * is none, another window listening for the same registered message. Each expected string is the
 * message name followed by its two parameters.
 */
#include "Manager/ClientLibrary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Manager/ModuleManager.h"
#include "UiReceiver.h"
#include "platform/MessageChannel.h"
#include "tests/support/TestSupport.h"

TEST(ClientLibrary, PostsTheNotificationsOfTheEngine) {
  kvtest::KvRootScope root;
  UiReceiver ui;
  ASSERT_TRUE(ui.bound());
  BuiltinClientLibrary lib;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } const cases[] = {
      {"active", [&] { lib.ShowState(1); }, "KelvarionUiMagic -900 0"},
      {"idle", [&] { lib.ShowState(0); }, "KelvarionUiMagic -901 0"},
      {"only the low byte counts", [&] { lib.ShowState(0x100); }, "KelvarionUiMagic -901 0"},
      {"restart", [&] { lib.RestartProxy(); }, "KelvarionUiMagic -300 " + std::to_string(::getpid())},
      {"question", [&] { lib.AskDisable1("conflict in #0"); }, "KelvarionUiMagic -600 0"},
  };
  // ShowState uses only the low byte of its argument, so 0x100 reports idle like 0; the restart
  // notice carries this process's id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(ui.Next(), c.message);
  }
}

TEST(ClientLibrary, WithoutTheHelperWindowTheNoticesAreBroadcast) {
  kvtest::KvRootScope root;
  // Another window of the user interface's message, not the helper window.
  std::vector<std::string> got;
  uint32_t magic = kv::MessageChannel::RegisterMessage("KelvarionUiMagic");
  auto other = kv::MessageWindow::Create("other class", "other", [&](const kv::WindowMessage& m) -> int64_t {
    if (m.message == magic) got.push_back(std::to_string(m.wparam) + " " + std::to_string(m.lparam));
    return 0;
  });
  ASSERT_TRUE(other);
  BuiltinClientLibrary lib;
  EXPECT_TRUE(lib.ShowState(1));
  EXPECT_TRUE(lib.RestartProxy());
  // Pumps the other window until both notices have arrived or a pump handles nothing within two
  // seconds.
  while (got.size() < 2 && (*other)->Pump(std::chrono::milliseconds(2000)) > 0) {
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "-900 0");
  EXPECT_EQ(got[1], "-300 " + std::to_string(::getpid()));
}

TEST(ModuleManagerState, ReportsOnlyChangesOfActivity) {
  kvtest::KvRootScope root;
  UiReceiver ui;
  ModuleManager m;
  // Only changes between zero and non-zero are posted. The first 0 posts nothing, 1 posts active,
  // 3 and 2 nothing, 0 idle, the repeated 0 nothing, and 5 active again.
  for (int count : {0, 1, 3, 2, 0, 0, 5}) m.ShowState(count);
  EXPECT_EQ(ui.Next(), "KelvarionUiMagic -900 0");
  EXPECT_EQ(ui.Next(), "KelvarionUiMagic -901 0");
  EXPECT_EQ(ui.Next(), "KelvarionUiMagic -900 0");
  // A short wait confirms that no fourth notice follows.
  EXPECT_EQ(ui.Next(std::chrono::milliseconds(100)), std::nullopt);
}
