#pragma once
// The in-process relay of one watched POP3 connection. A Linux program waits for its
// socket in poll or epoll, which never sees bytes a layer holds back; so the program's
// socket is connected to a one-shot 127.0.0.1 listener of the relay, and the relay's
// own thread connects to the server (through the layers below the mail layer) and runs
// the POP3 channel between the two connections. The program keeps a real TCP socket.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "CPop3Channel.h"

class CPop3Relay : public std::enable_shared_from_this<CPop3Relay> {
 public:
  // The program's connect waits at most this long for the server's connect.
  static constexpr std::chrono::milliseconds kConnectLimit{20000};
  // The program's socket must reach the listener within this.
  static constexpr std::chrono::milliseconds kAcceptLimit{10000};
  // Bytes waiting for a slow reader before the relay stops reading the other side.
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
  // While a mail is held for its scan and the server keeps sending, the program gets a
  // byte of the keep-alive line after this long without one.
  static constexpr std::chrono::milliseconds kKeepAliveEvery{2000};

  // Listens on 127.0.0.1 and starts the relay thread, which connects to `server`, the
  // server the notices name `serverName`. nullptr when that cannot be done (the
  // program's connect then goes on as usual).
  static std::shared_ptr<CPop3Relay> Start(const sockaddr_in& server, std::string serverName,
                                           CPop3Channel::Rewriter rewrite, bool notices);
  ~CPop3Relay();

  // 0 once the server's connect succeeded, else its Winsock error (10060 after the
  // limit).
  int WaitForServer();
  const sockaddr_in& ListenerAddress() const { return listener_addr_; }
  // The program's socket connects from `local`: only that connection is taken.
  void ExpectProgram(const sockaddr_in& local);
  // The program's connect failed: the relay ends.
  void Abandon();

  // True on a relay's own thread: its socket calls pass the mail layer untouched.
  static bool OnRelayThread();
  // Relay threads still running in this process.
  static int Running();
  // At the process's exit: every relay stops relaying, ends its channel, and is waited
  // for (at most `limit`), so that none runs while the process's statics go away.
  static void StopAll(std::chrono::milliseconds limit);

 private:
  CPop3Relay(const sockaddr_in& server, std::string serverName, CPop3Channel::Rewriter rewrite, bool notices);
  void Run();
  int ConnectServer();
  int AcceptProgram();
  void Pump(int program, int server);
  void SetOutcome(int error);

  sockaddr_in server_addr_;
  std::string server_name_;
  CPop3Channel::Rewriter rewrite_;
  bool notices_;
  int listener_ = -1;
  sockaddr_in listener_addr_{};

  std::mutex lock_;
  std::condition_variable changed_;
  bool outcome_known_ = false;
  int outcome_ = 0;
  bool expected_known_ = false;
  bool abandoned_ = false;
  sockaddr_in expected_{};
};
