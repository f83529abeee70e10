// The firewall and the parental-control rule in real programs with libkvws2.so
// preloaded, each case with its own KV_ROOT; only processes the test started end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/SwapNibbles.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/support/TestSupport.h"

using namespace kvtest::lsp;

namespace {

const std::string kProductKey = "SOFTWARE\\tolvenmarkgate_accel";

void WriteDbDef(const std::filesystem::path& root, std::string text) {
  std::filesystem::create_directories(root / "data");
  kv::SwapNibbles(text.data(), text.size());
  std::ofstream(root / "data" / "db.def", std::ios::binary) << text;
}

// A listener on 127.0.0.1 that the test polls without blocking.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
  // What the next pending connection sent (nothing when none is pending).
  std::optional<std::string> Take() {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }
};

}  // namespace

TEST(FirewallEndToEnd, ListedProgramsAreRefusedOrEnded) {
  kvtest::KvRootScope scope;
  const auto root = std::filesystem::canonical(scope.path());
  InstallCatalog(Build("lib/libKvlsp.so"));
  WriteDbDef(root, "-version-|1||\r\nSpy|fwvictim.exe;bash||\r\n-exclusions-|fwvictim.exe.ok||\r\n");
  std::filesystem::create_directories(root / "bin");
  for (const char* name : {"fwvictim.exe", "bash", "fwvictim.exe.ok", "innocent"}) {
    std::filesystem::copy_file(Build("tests/kvlsp_fw_victim"), root / "bin" / name);
  }
  Listener listener;
  ASSERT_GT(listener.port, 0);
  const auto env = PreloadEnv(false);
  struct Case {
    const char* program;
    bool fwKill;
    int exit;
    bool killListed;
  };
  const Case cases[] = {
      {"innocent", false, 0, false},       {"fwvictim.exe", false, 3, false},
      {"fwvictim.exe.ok", false, 0, false}, {"bash", false, 3, false},
      {"fwvictim.exe", true, 1, true},     {"bash", true, 3, false},
      {"innocent", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.fwKill ? " with FwKill 1" : ""));
    auto spyware = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kProductKey + "\\Spyware");
    ASSERT_TRUE(spyware.ok());
    ASSERT_FALSE(spyware->SetDword("FwKill", c.fwKill ? 1 : 0));
    (void)spyware->DeleteSubTree("KillList");
    const auto path = root / "bin" / c.program;
    const int64_t before = kv::CalendarNowMs() / 1000;
    auto r = RunProgram({path.string(), std::to_string(listener.port)}, env, 30s);
    const int64_t after = kv::CalendarNowMs() / 1000;
    EXPECT_EQ(r.exit, c.exit) << r.out;
    const auto seen = listener.Take();
    if (c.exit == 0) {
      EXPECT_EQ(seen.value_or("(nothing)"), "hello\n");
    } else {
      EXPECT_FALSE(seen.has_value()) << *seen;
    }
    if (c.exit == 3) EXPECT_NE(r.out.find("errno=104"), std::string::npos) << r.out;  // ECONNRESET
    auto list = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kProductKey + "\\Spyware\\KillList");
    if (c.killListed) {
      ASSERT_TRUE(list.ok());
      auto when = list->GetDword(path.string());
      ASSERT_TRUE(when.ok()) << path;
      EXPECT_GE(static_cast<int64_t>(*when), before);
      EXPECT_LE(static_cast<int64_t>(*when), after);
    } else {
      EXPECT_TRUE(!list.ok() || list->ValueNames()->empty());
    }
  }
}
