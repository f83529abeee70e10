/*
 * Sends each row's keys to a browser window with the add-in and checks what reaches the product
 * registry key and the named event. Each row starts from a deleted key and, when the row asks for
 * it, a manual-reset event created unsignaled. The page is loaded before the clock is read, so
 * only the keys' effect is measured.
 */
#include <gtest/gtest.h>

#include "platform/NamedEvent.h"
#include "platform/ProductSettings.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

using namespace kv;

TEST(AddinRefreshTest, ShiftF7AndF5TellTheProxyAndRefreshCompletely) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  const std::string url = "http://site.example/page?q=1";
  struct Row {
    const char* keys;
    bool withEvent;
    int written;  // "Refresh" expected, 0 for none
  } const rows[] = {
      {"shift on; key 118; shift off", true, 7},
      {"shift on; key 116; shift off", true, 5},
      {"shift on; key 118; shift off", false, 7},  // no proxy running: still refreshes
      {"key 116; key 118", true, 0},               // without Shift: nothing
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.keys) + (r.withEvent ? " with the event" : " without it"));
    (void)RegistryKey::DeleteTree(RegistryHive::LocalMachine, ProductKeyPath());
    std::optional<NamedEvent> handsOff;
    if (r.withEvent) {
      auto e = NamedEvent::Create("KelvarionHandsOff", NamedEvent::ResetMode::kManual, false);
      ASSERT_TRUE(e);
      handsOff.emplace(std::move(*e));
    }
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    auto result = kvhost::RunScript(browsers, "open; navigate " + url);
    ASSERT_TRUE(result.ok);
    const uint64_t before = browsers.Clock().MonotonicMs();
    result = kvhost::RunScript(browsers, std::string(r.keys) + (r.written ? "; expect Refresh2 3" : "; expect-not Refresh2"));
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
    if (r.written) {
      // Measured on the host's clock from just after the page loaded.
      EXPECT_GE(browsers.Clock().MonotonicMs() - before, 500u);  // the pause before the refresh
      ASSERT_TRUE(key);
      EXPECT_EQ(*key->GetDword("Refresh"), uint32_t(r.written));
      EXPECT_EQ(*key->GetString("RefreshUrl"), url);
    } else {
      // The key may not exist at all, since nothing has written it since the delete.
      EXPECT_TRUE(!key || !key->GetDword("Refresh"));
    }
    if (handsOff) {
      // A zero wait only polls: the event must be set in exactly the rows that write "Refresh",
      // and stay unset in the row without Shift.
      EXPECT_EQ(handsOff->Wait(std::chrono::milliseconds(0)) == ObjectWaitResult::kSignaled, r.written != 0);
    }
    browsers.CloseAll();
  }
}

}  // namespace
