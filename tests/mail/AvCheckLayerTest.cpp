// The mail layer in this process, over a layer that makes the real libc calls: which
// connects it relays, what a program sees when the server cannot be reached, and
// several sessions relayed and scanned at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CAvEngine.h"
#include "Kvlsp/mail/CAvCheckLayer.h"
#include "Kvlsp/mail/CPop3Relay.h"
#include "MailRewrite.h"
#include "ProductPaths.h"
#include "platform/RegistryKey.h"
#include "platform/WinsockErrors.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The layer below: libc.
class LibcLayer : public CWSP {
 public:
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* lpErrno) override {
    if (::connect(static_cast<int>(s), name, static_cast<socklen_t>(namelen)) == 0) return 0;
    *lpErrno = kv::WinsockErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  int CloseSocket(SOCKET s, int*) override { return ::close(static_cast<int>(s)); }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

TEST(AvCheckLayer, RelaysOnlyWatchedStreamsWhileScanning) {
  kvtest::KvRootScope root;
  // A listening server on the port the rule watches as the pass-through port.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = Loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server, 64), 0);
  socklen_t len = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);
  const uint16_t watched = ntohs(at.sin_port);
  const uint16_t other = static_cast<uint16_t>(kvtest::FreeTcpPort());
  const int otherServer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in o = Loopback(other);
  ASSERT_EQ(::bind(otherServer, reinterpret_cast<sockaddr*>(&o), sizeof o), 0);
  ASSERT_EQ(::listen(otherServer, 64), 0);
  ::setenv("KV_PASSTHROUGH_PORT", std::to_string(watched).c_str(), 1);

  LibcLayer below;
  CAvCheckLayer layer;
  layer.SetNext(&below);
  auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
  auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
  ASSERT_TRUE(user && av);
  ASSERT_FALSE(av->SetDword("POP3", 1));

  struct Case {
    bool scanning;
    int type;
    bool watchedPort;
    bool relayed;
  };
  const Case cases[] = {{true, SOCK_STREAM, true, true},    {false, SOCK_STREAM, true, false},
                        {true, SOCK_DGRAM, true, false},    {true, SOCK_STREAM, false, false},
                        {false, SOCK_DGRAM, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scanning ? "on" : "off") + (c.type == SOCK_STREAM ? " stream" : " datagram") +
                 (c.watchedPort ? " watched" : " other port"));
    ASSERT_FALSE(user->SetString("State", c.scanning ? "Enabled" : "Disabled"));
    const int s = ::socket(AF_INET, c.type, 0);
    const uint16_t port = c.watchedPort ? watched : other;
    const sockaddr_in to = Loopback(port);
    int err = 0;
    ASSERT_EQ(layer.Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr,
                            &err),
              0)
        << err;
    // A relayed socket is connected to the relay's listener, not to the server.
    EXPECT_EQ(PeerPort(s) != port, c.relayed);
    ::close(s);
  }

  // A server that refuses: the program's connect fails with that error.
  ASSERT_FALSE(user->SetString("State", "Enabled"));
  ::close(server);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = Loopback(watched);
  int err = 0;
  EXPECT_EQ(layer.Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &err),
            SOCKET_ERROR);
  EXPECT_EQ(err, 10061);
  ::close(s);
  ::close(otherServer);
  EXPECT_TRUE(kvtest::WaitUntil([] { return CPop3Relay::Running() == 0; }, 5s));
  ::unsetenv("KV_PASSTHROUGH_PORT");
}

// A blocking POP3 session of a program through the layer.
class Session {
 public:
  Session(CAvCheckLayer& layer, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in to = Loopback(port);
    int err = 0;
    connected_ = layer.Connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr,
                               nullptr, &err) == 0 &&
                 PeerPort(fd_) != port;
  }
  ~Session() { ::close(fd_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Relayed() const { return connected_; }
  // The answer to `command` (none: the greeting), through its end: the status line,
  // and for a mail the lines up to the closing ".". Empty when the connection failed.
  std::string Ask(const std::string& command, bool multiLine = false) {
    if (!command.empty() && ::send(fd_, (command + "\r\n").data(), command.size() + 2, MSG_NOSIGNAL) < 0) return {};
    for (;;) {
      if (const size_t at = buffer_.find("\r\n"); at != std::string::npos) {
        // A mail ends at its "." line; an error or any other answer is one line.
        size_t stop = at + 2;
        if (multiLine && buffer_.starts_with("+")) {
          stop = buffer_.find("\r\n.\r\n", at);
          if (stop != std::string::npos) stop += 5;
        }
        if (stop != std::string::npos) {
          std::string answer = buffer_.substr(0, stop);
          buffer_.erase(0, stop);
          return answer;
        }
      }
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Sessions relayed at once, each its own relay thread: one holds a large mail for its
// scan while the others move mails, one of them infected, through the same engine.
TEST(AvCheckLayer, ScansSeveralSessionsAtOnce) {
  namespace fs = std::filesystem;
  using kvtest::lsp::Build;
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  kvtest::KvRootScope root;
  fs::create_directories(root.path() / "data" / "Av");
  fs::create_directories(root.path() / "data" / "logs");
  CAvEngine::Instance().SetLibraryFolder(Build("lib"));
  CAvEngine::Instance().SetDataFolder("");

  // 1 plain, 2 a binary attachment, 3 the EICAR file beside a clean one, 4 a large mail.
  const fs::path mails = root.path() / "mails", big = root.path() / "big";
  const std::string maker = std::string(KV_SOURCE_DIR) + "/tests/mail/pop3_mails.py";
  ASSERT_EQ(kvtest::lsp::RunProgram({python, maker, "write", mails.string()}, {}).exit, 0);
  ASSERT_EQ(kvtest::lsp::RunProgram({python, maker, "write", big.string(), "1500000"}, {}).exit, 0);
  fs::rename(big / "1.eml", mails / "4.eml");
  const fs::path portFile = root.path() / "server.port";
  kvtest::lsp::KillOnExit server{kvtest::lsp::Spawn({python, std::string(KV_SOURCE_DIR) + "/tools/kv_pop3_server.py",
                                                     "--mails", mails.string(), "--port-file", portFile.string()},
                                                    {})};
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(portFile); }, 20s));
  const auto port = static_cast<uint16_t>(std::stoi(kvtest::ReadFileText(portFile)));
  ::setenv("KV_PASSTHROUGH_PORT", std::to_string(port).c_str(), 1);

  LibcLayer below;
  CAvCheckLayer layer;
  layer.SetNext(&below);
  auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
  auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
  ASSERT_TRUE(user && av);
  ASSERT_FALSE(av->SetDword("POP3", 1));
  ASSERT_FALSE(user->SetString("State", "Enabled"));

  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string field = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue;
  // What each mail must show once scanned: its subject, the field, and no EICAR file.
  auto scanned = [&](const std::string& answer, const std::string& subject) {
    return answer.starts_with("+OK") && answer.find("Subject: " + subject + "\r\n") != std::string::npos &&
           answer.find(field) != std::string::npos && answer.find(eicar) == std::string::npos;
  };
  struct Plan {
    std::vector<int> mails;  // retrieved in this order
    bool untilOthersEnd;     // goes on (at most 100 rounds) until the other sessions ended
  };
  const std::vector<Plan> plans = {{{4, 3}, false}, {{3, 4}, false}, {{1, 2, 3}, true}};
  const char* subjects[] = {"", "plain", "attachment", "infected", "big"};
  std::atomic<size_t> ended{0};
  struct Result {
    bool relayed = false;
    std::vector<std::string> failures;
    int rounds = 0;
  };
  std::vector<Result> results(plans.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < plans.size(); ++i) {
    threads.emplace_back([&, i] {
      Result& r = results[i];
      Session s(layer, port);
      r.relayed = s.Relayed();
      if (!r.relayed) {
        ++ended;
        return;
      }
      if (!s.Ask("").starts_with("+OK") || !s.Ask("USER test").starts_with("+OK") ||
          !s.Ask("PASS secret").starts_with("+OK")) {
        r.failures.push_back("login");
      }
      do {
        for (int n : plans[i].mails) {
          if (!scanned(s.Ask("RETR " + std::to_string(n), true), subjects[n])) {
            r.failures.push_back("mail " + std::to_string(n) + " in round " + std::to_string(r.rounds));
          }
        }
        ++r.rounds;
      } while (plans[i].untilOthersEnd && ended.load() < plans.size() - 1 && r.rounds < 100 && r.failures.empty());
      if (!s.Ask("QUIT").starts_with("+OK")) r.failures.push_back("quit");
      ++ended;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 1));
    EXPECT_TRUE(results[i].relayed);
    EXPECT_TRUE(results[i].failures.empty()) << results[i].failures.front();
  }
  EXPECT_TRUE(kvtest::WaitUntil([] { return CPop3Relay::Running() == 0; }, 10s));
  CAvEngine::Instance().Release();
  ::unsetenv("KV_PASSTHROUGH_PORT");
}

}  // namespace
