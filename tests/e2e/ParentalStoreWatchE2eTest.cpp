// The idle proxy and its parental-control store: the watch that sees the store written
// also sees it removed or made unreadable, at once, and every page is then blocked as
// with a missing or damaged store, which the proxy says once on its terminal.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The status code of the proxy's answer to a GET of the URL; 0 without one.
int StatusOf(int proxy_port, const std::string& url) {
  const int fd = kvtest::ConnectLoopback(proxy_port, 2000ms);
  if (fd < 0) return 0;
  const std::string request = "GET " + url + " HTTP/1.0\r\n\r\n";
  std::string answer;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    pollfd ready{fd, POLLIN, 0};
    char buf[256];
    while (answer.find("\r\n") == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

struct Change {
  const char* name;
  void (*apply)(const fs::path& hive);
};

const Change kChanges[] = {
    {"store file removed",
     [](const fs::path& hive) {
       for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hive.string() + suffix);
     }},
    {"store file made unreadable", [](const fs::path& hive) { ASSERT_EQ(::chmod(hive.c_str(), 0), 0); }},
};

}  // namespace

TEST(ParentalStoreWatch, AnIdleProxyBlocksAtOnceWhenTheStoreGoesOrCannotBeRead) {
  if (::geteuid() == 0 && !kvtest::IsChild()) {
    // Root reads every file whatever its mode: the proxy runs as an ordinary user, as
    // it does on a desktop.
    const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_AS_NOBODY", "1"}});
    EXPECT_EQ(kvtest::WaitChild(pid, 120s), 0);
    return;
  }
  if (std::getenv("KVTEST_AS_NOBODY")) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  }
  // Nothing listens there: a request the policy lets through ends in "502 Bad Gateway".
  const std::string url = "http://127.0.0.1:" + std::to_string(kvtest::FreeTcpPort()) + "/page.html";
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    kvtest::KvClientProcess proxy;
    kvtest::KvClientProcess::Options o;
    o.capture_stderr = true;
    ASSERT_EQ(proxy.Start(o), "");
    ASSERT_EQ(StatusOf(proxy.proxy_port(), url), 502);
    c.apply(proxy.root() / "machine" / "registry.db");
    // Well within the 5 s of the timed check that the watch replaced.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return StatusOf(proxy.proxy_port(), url) == 403; }, 3s));
    const auto said = [&] { return proxy.StderrText().find("is missing or unreadable") != std::string::npos; };
    EXPECT_TRUE(kvtest::WaitUntil(said, kvtest::kPeerWait)) << proxy.StderrText();
    EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
  }
}
