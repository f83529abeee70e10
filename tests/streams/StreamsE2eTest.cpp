// Large downloads through the proxy program, fetched over several ranged streams from
// a real origin and merged for the client: byte for byte what a direct fetch gives,
// never a mix of two versions of a file, and a cut stream fetched again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../KvClient/UiReceiver.h"
#include "tests/relay/RelayPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using relaytest::RunShell;

namespace {

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

void WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::ofstream f(path, std::ios::binary);
  std::string block(65536, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t done = 0; done < size; done += block.size()) {
    for (char& c : block) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

// curl into a file; its exit status.
int CurlToFile(const std::string& url, int proxy_port, const std::string& out, const std::string& extra = "") {
  std::string cmd = "curl -s -f --max-time 240 " + extra;
  if (proxy_port > 0) cmd += " --noproxy '' -x 127.0.0.1:" + std::to_string(proxy_port);
  cmd += " -o '" + out + "' '" + url + "'";
  return RunShell(cmd, 250s);
}

bool SameFiles(const std::string& a, const std::string& b) {
  return RunShell("cmp -s '" + a + "' '" + b + "'", 60s) == 0;
}

class StreamsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relaytest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_EQ(proxy_.Start(), "");
  }
  void TearDown() override {
    if (proxy_.IsRunning()) {
      EXPECT_EQ(proxy_.Stop(kvtest::kPeerWait), std::optional<int>(0));
    }
  }
  void FetchesMatchDirect(size_t size) {
    if (!relaytest::HasProgram("nginx")) GTEST_SKIP() << "nginx is missing";
    relaytest::NginxOrigin origin;
    ASSERT_TRUE(origin.ok());
    WriteFile(origin.root() + "/big.zip", size, 1);
    const std::string direct = work_.str() + "/direct.zip", proxied = work_.str() + "/proxied.zip";
    ASSERT_EQ(CurlToFile(Url(origin.port(), "/big.zip"), 0, direct), 0);
    ASSERT_EQ(CurlToFile(Url(origin.port(), "/big.zip"), proxy_.proxy_port(), proxied), 0);
    EXPECT_EQ(fs::file_size(proxied), size);
    EXPECT_TRUE(SameFiles(direct, proxied));
    // Several ranged requests reached the origin for a file larger than the first range.
    const std::string log = relaytest::ReadFile(origin.dir().str() + "/access.log");
    size_t ranged = 0;
    for (size_t at = log.find(" 206 "); at != std::string::npos; at = log.find(" 206 ", at + 1)) ++ranged;
    if (size > 393216) {
      EXPECT_GE(ranged, 2u);
    }
  }
  kvtest::KvClientProcess proxy_;
  kvtest::TempDir work_{"streams-e2e"};
};

}  // namespace

TEST_F(StreamsE2e, OneMegabyteMatchesDirectFetch) { FetchesMatchDirect(1 << 20); }

TEST_F(StreamsE2e, TenMegabytesMatchDirectFetch) { FetchesMatchDirect(10 << 20); }

TEST_F(StreamsE2e, HundredMegabytesMatchDirectFetch) { FetchesMatchDirect(100 << 20); }

TEST_F(StreamsE2e, FileReplacedDuringDownloadIsNeverMixed) {
  if (!relaytest::HasProgram("nginx")) GTEST_SKIP() << "nginx is missing";
  relaytest::NginxOrigin origin;
  ASSERT_TRUE(origin.ok());
  const size_t size = 24 << 20;
  const std::string served = origin.root() + "/swap.zip";
  const std::string old_copy = work_.str() + "/old.zip", new_copy = work_.str() + "/new.zip";
  WriteFile(old_copy, size, 2);
  WriteFile(new_copy, size, 3);
  fs::copy_file(old_copy, served);
  const std::string out = work_.str() + "/got.zip";
  // A slow client keeps the download going while the file changes under it.
  std::thread swap([&] {
    std::this_thread::sleep_for(300ms);
    fs::copy_file(new_copy, served + ".tmp");
    // A replaced file has a time of its own (the origin's validators carry it).
    fs::last_write_time(served + ".tmp", fs::last_write_time(old_copy) + 1h);
    fs::rename(served + ".tmp", served);
  });
  const int rc = CurlToFile(Url(origin.port(), "/swap.zip"), proxy_.proxy_port(), out, "--limit-rate 8M");
  swap.join();
  if (rc == 0) {
    const bool old_file = SameFiles(out, old_copy), new_file = SameFiles(out, new_copy);
    std::printf("download whole: %s\n", old_file ? "old" : new_file ? "new" : "mixed");
    EXPECT_TRUE(old_file || new_file) << "a download mixed two versions";
  } else {
    std::printf("download failed cleanly (curl %d)\n", rc);
  }
  // A second download gives the new file whole.
  ASSERT_EQ(CurlToFile(Url(origin.port(), "/swap.zip"), proxy_.proxy_port(), out), 0);
  EXPECT_TRUE(SameFiles(out, new_copy));
}

// An origin that cuts one ranged answer, or that is slow to answer every range after
// the first: the download still arrives whole.
TEST_F(StreamsE2e, CutOrSlowStreamsStillDeliverTheWholeFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t size;
  };
  const Case cases[] = {
      {"a dependent's connection is cut", {}, 3u << 20},
      // The browser hears nothing for 1.5 s while each later range starts.
      {"slow dependents", {"--delay-ms", "1500", "--cut-from", "999999999", "--size", "800000"}, 800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string port_file = work_.str() + "/origin.port";
    fs::remove(port_file);
    kv::ProcessStart start;
    start.program = "/usr/bin/python3";
    start.args = {std::string(KV_SOURCE_DIR) + "/tests/streams/cut_origin.py", "--port-file", port_file};
    start.args.insert(start.args.end(), c.args.begin(), c.args.end());
    auto p = kv::Process::Start(start);
    ASSERT_TRUE(p);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(port_file) || !p->IsRunning(); }, kvtest::kPeerWait));
    ASSERT_TRUE(fs::exists(port_file)) << "the origin did not start";
    const int port = std::atoi(relaytest::ReadFile(port_file).c_str());
    const std::string direct = work_.str() + "/direct.zip", proxied = work_.str() + "/proxied.zip";
    // Only ranged answers are cut or slow: the direct fetch is whole.
    ASSERT_EQ(CurlToFile(Url(port, "/file.zip"), 0, direct), 0);
    EXPECT_EQ(CurlToFile(Url(port, "/file.zip"), proxy_.proxy_port(), proxied), 0);
    EXPECT_EQ(fs::file_size(proxied), c.size);
    EXPECT_TRUE(SameFiles(direct, proxied));
    (void)p->Terminate();
    (void)p->Wait(5s);
  }
}

// Finished transactions leave samples: the proxy shows its activity and the speed to
// the user interface's window (here the test's own window in the proxy's KV_ROOT).
// A display comes at once the first time, then once no transaction has run for 2 s;
// the proxy's readiness probe may take the first one, so a second fetch follows after
// the quiet time.
TEST_F(StreamsE2e, SpeedAndStateReachTheUserInterface) {
  if (!relaytest::HasProgram("nginx")) GTEST_SKIP() << "nginx is missing";
  relaytest::NginxOrigin origin;
  ASSERT_TRUE(origin.ok());
  WriteFile(origin.root() + "/page.bin", 200000, 4);
  auto ui = proxy_.WithRoot([] { return std::make_unique<UiReceiver>(); });
  ASSERT_TRUE(ui->bound());
  std::vector<std::string> got;
  auto drain = [&](std::chrono::milliseconds wait) {
    while (auto m = ui->Next(wait)) got.push_back(*m);
  };
  for (int fetch = 0; fetch < 2; ++fetch) {
    // The relay itself is checked elsewhere; here any fetch that completes leaves a
    // sample, so one that a loaded machine spoiled is tried once more.
    const std::string url = Url(origin.port(), "/page.bin"), out = work_.str() + "/page.bin";
    if (CurlToFile(url, proxy_.proxy_port(), out) != 0) {
      ASSERT_EQ(CurlToFile(url, proxy_.proxy_port(), out), 0);
    }
    drain(2200ms);
  }
  // Activity on and off (a fetch that ends within one pass shows none), and a speed.
  auto count = [&](const std::string& prefix) {
    return std::count_if(got.begin(), got.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_GE(count("KelvarionUiMagic -900 0"), 1) << testing::PrintToString(got);
  EXPECT_EQ(count("KelvarionUiMagic -900 0"), count("KelvarionUiMagic -901 0")) << testing::PrintToString(got);
  const auto speed = std::find_if(got.rbegin(), got.rend(),
                                  [](const std::string& m) { return m.rfind("KelvarionUiMagic -4 ", 0) == 0; });
  ASSERT_NE(speed, got.rend()) << testing::PrintToString(got);
  EXPECT_GT(std::atoi(speed->c_str() + 20), 28800) << "at least the floor's speed";
}
