// Host-name answers: the text format, and a helper window in this process that answers
// code -700 with it, so that libkvrclnt's GetTrueHostByName in another process (kvpost)
// gets the address back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "KvUi/settings/sheet/HostAddresses.h"
#include "KvUi/shell/KvrNotifier.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "platform/MessageChannel.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
// Key the helper window reads the host name from and writes the answer to.
const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";

TEST(HostAddresses, TextFormat) {
  struct Case {
    const char* host;
    const char* want;
  } const cases[] = {{"localhost", "16777343;"}, {"127.0.0.2", "33554559;"}, {"10.1.2.3", "50462986;"},
                     {"name.invalid", ""}};
  for (const auto& c : cases) EXPECT_EQ(kv::ResolveHostAddresses(c.host, 0ms), c.want) << c.host;
  // The pause comes first.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kv::ResolveHostAddresses("localhost"), "16777343;");
  // Without a pause argument the call waits at least kResolvePause before it answers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kv::kResolvePause);
}

TEST(HostAddresses, AnswerReachesGetTrueHostByNameInAnotherProcess) {
  kvtest::KvRootScope root;
  {
    // Creates the key up front, because the handler opens it with false and returns early when it
    // is absent.
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kKey, true));
  }
  const uint32_t magic = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::promise<bool> ready;
  std::thread helper([&] {
    auto window = kv::MessageWindow::Create(
        kv::KvrNotifier::WindowName(), kv::KvrNotifier::WindowName(), [&](const kv::WindowMessage& m) -> int64_t {
          // Only the registered UI message with code -700 gets an answer; every other message is
          // ignored with 0.
          if (m.message != magic || m.wparam != -700) return 0;
          kv::CUiRegistry key(0);
          if (!key.Open(kKey, false)) return 0;
          try {
            key.SetString("HostNames", kv::ResolveHostAddresses(key.GetString("Host")));
            ++answered;
          } catch (const kv::CUiRegException&) {
          }
          return 0;
        });
    // The main thread blocks on this promise, so kvpost is not started before the window exists.
    ready.set_value(window.ok());
    if (!window.ok()) return;
    while (!stop) (void)(*window)->Pump(50ms);
  });
  ASSERT_TRUE(ready.get_future().get());

  const std::string kvpost = (std::filesystem::path(KV_BINARY_DIR) / "bin" / "kvpost").string();
  std::string out;
  // The program path is quoted for the shell. kvpost's standard output is collected until it
  // closes, and its exit status must be 0.
  if (FILE* p = popen(("'" + kvpost + "' call GetTrueHostByName localhost").c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0);
  }
  stop = true;
  helper.join();
  EXPECT_EQ(out, "127.0.0.1\n");
  // Exactly one request reached the window during the call.
  EXPECT_EQ(answered, 1);
}

}  // namespace
