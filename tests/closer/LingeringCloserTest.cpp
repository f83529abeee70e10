/*
 * Tests LingeringCloser, which takes over the proxy's end of a connection after the answer is sent
 * and the send side shut. It drains what the browser still sends until the browser closes or
 * kLinger passes, then closes the socket and calls the given callback. Connect builds a loopback
 * pair with small buffers, so a large answer is still in flight at the hand-over. ReadToEnd tells
 * a normal end of stream from a reset or a timeout. The cases check that the browser gets every
 * byte and a clean end, that each connection closes once, that destroying the closer closes all it
 * holds, and that past kMaxLingering the oldest goes first.
 */
#include "ends/LingeringCloser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetSocket.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Bumped by the closer's callback and reset at the start of each test; read with load() while the
// closer runs.
std::atomic<int> g_closes{0};
void CountClose() { ++g_closes; }

// A connected loopback pair: `ours` (the proxy's end, non-blocking) and `browser`.
struct Pair {
  int ours = -1;
  int browser = -1;
};

// If the listener cannot be set up, both ends stay -1. If connect fails, ours stays -1, which the
// tests catch with ASSERT_GE.
Pair Connect() {
  Pair p;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zero-initialised address lets bind choose a free port, which getsockname
  // writes back into at for connect.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listener);
    return p;
  }
  p.browser = ::socket(AF_INET, SOCK_STREAM, 0);
  // Small buffers, so that a large answer is still on its way when it is handed over.
  const int size = 64 << 10;
  ::setsockopt(p.browser, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::connect(p.browser, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    // accept4 with SOCK_NONBLOCK makes our end non-blocking, as SendAll and the closer expect.
    p.ours = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    ::setsockopt(p.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ::close(listener);
  return p;
}

// Sends all of `data` on a non-blocking socket, waiting for room.
bool SendAll(int s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{s, POLLOUT, 0};
      // Waits up to 2 seconds for room; a timeout or a poll error counts as failure.
      if (::poll(&p, 1, 2000) <= 0) return false;
    } else {
      // A zero return or any error other than EAGAIN ends the send with false.
      return false;
    }
  }
  return true;
}

// What the browser reads until the end of the stream: the bytes, and whether it ended
// normally (false: a reset, or nothing within the time).
struct Reading {
  std::string bytes;
  bool clean_end = false;
};

Reading ReadToEnd(int s, std::chrono::milliseconds timeout) {
  Reading r;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on each pass, so all waits together stay within the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return r;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // recv returns 0 only at an orderly end of stream; a negative return, such as after a reset,
    // leaves clean_end false.
    if (n == 0) {
      r.clean_end = true;
      return r;
    }
    if (n < 0) return r;
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Our end after an answer: the answer sent and the sending side shut, as the proxy
// hands it over.
void Answer(const Pair& p, const std::string& answer) {
  ASSERT_TRUE(SendAll(p.ours, answer));
  ASSERT_EQ(::shutdown(p.ours, SHUT_WR), 0);
}

}  // namespace

TEST(LingeringCloser, EndsEachConnectionWhenTheBrowserDoes) {
  // What the browser does after the answer, and when.
  enum class Browser { kClosedBefore, kClosesAfterReading, kSendsThenCloses, kReadsLateThenCloses, kSendsEarlyReadsLate };
  struct Case {
    const char* name;
    Browser browser;
    size_t answer_bytes;
  } const cases[] = {
      {"closed before the hand-over", Browser::kClosedBefore, 100},
      {"closes after reading", Browser::kClosesAfterReading, 1000},
      {"sends 256 KB more, then closes", Browser::kSendsThenCloses, 1000},
      {"reads a 4 MB answer late, then closes", Browser::kReadsLateThenCloses, 4 << 20},
      // What waits unread when the connection closes would reset it and cut the answer.
      {"sends 1 MB first, reads a 4 MB answer late", Browser::kSendsEarlyReadsLate, 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_closes = 0;
    LingeringCloser closer(&CountClose);
    Pair p = Connect();
    ASSERT_GE(p.ours, 0);
    std::string answer(c.answer_bytes, 'a');
    // Every 997th byte gets a varying letter, so lost or shifted bytes change the content and not
    // only the size.
    for (size_t i = 0; i < answer.size(); i += 997) answer[i] = static_cast<char>('b' + i % 20);
    Reading got;
    std::thread browser;
    // Answers of up to 1000 bytes fit in the buffers, so the whole answer is read before Add, and
    // the browser closes before or after Add as the case says.
    if (c.answer_bytes <= 1000) {
      Answer(p, answer);
      got = ReadToEnd(p.browser, 2000ms);
      if (c.browser == Browser::kClosedBefore) ::close(p.browser);
      closer.Add(p.ours);
      if (c.browser == Browser::kClosesAfterReading) ::close(p.browser);
      if (c.browser == Browser::kSendsThenCloses) {
        // 256 KB is more than the buffers hold, so SendAll finishes only if the closer keeps
        // reading.
        EXPECT_TRUE(SendAll(p.browser, std::string(256 << 10, 'x'))) << "the closer drains what the browser sends";
        ::close(p.browser);
      }
    } else {
      // The answer does not fit the socket buffers: the browser is still reading it
      // while the connection lingers.
      browser = std::thread([&] {
        if (c.browser == Browser::kSendsEarlyReadsLate) {
          const std::string more(64 << 10, 'x');
          // Sixteen non-blocking sends of 64 KB try to send 1 MB; a send that finds no room just
          // fails, and its result is ignored.
          for (int i = 0; i < 16; ++i) (void)::send(p.browser, more.data(), more.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(200ms);
        got = ReadToEnd(p.browser, 5000ms);
        ::close(p.browser);
      });
      EXPECT_TRUE(SendAll(p.ours, answer));
      EXPECT_EQ(::shutdown(p.ours, SHUT_WR), 0);
      closer.Add(p.ours);
      browser.join();
    }
    EXPECT_TRUE(got.clean_end) << "the browser sees the end of the stream, not a reset";
    EXPECT_EQ(got.bytes.size(), answer.size());
    EXPECT_TRUE(got.bytes == answer) << "the bytes differ";
    // Well before the longest linger.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return closer.Count() == 0; }, 1000ms)) << closer.Count();
    // Exactly one callback per case: the closer closes each socket once.
    EXPECT_EQ(g_closes.load(), 1);
  }
}

TEST(LingeringCloser, ClosesABrowserThatNeverDoesAfterTheLinger) {
  LingeringCloser closer;
  Pair p = Connect();
  ASSERT_GE(p.ours, 0);
  Answer(p, "answer");
  closer.Add(p.ours);
  // Halfway through the linger the browser has not closed, so the connection must still be held.
  std::this_thread::sleep_for(LingeringCloser::kLinger / 2);
  EXPECT_EQ(closer.Count(), 1u) << "still lingering";
  EXPECT_TRUE(kvtest::WaitUntil([&] { return closer.Count() == 0; }, LingeringCloser::kLinger + 1000ms));
  // The answer and the end of stream were sent before Add, so the browser reads both even after
  // the closer has closed.
  Reading got = ReadToEnd(p.browser, 1000ms);
  EXPECT_TRUE(got.clean_end);
  EXPECT_EQ(got.bytes, "answer");
  ::close(p.browser);
}

TEST(LingeringCloser, StoppingClosesWhatLingers) {
  std::vector<Pair> pairs;
  g_closes = 0;
  {
    LingeringCloser closer(&CountClose);
    for (int i = 0; i < 8; ++i) {
      pairs.push_back(Connect());
      ASSERT_GE(pairs.back().ours, 0);
      Answer(pairs.back(), "x");
      closer.Add(pairs.back().ours);
    }
    EXPECT_TRUE(kvtest::WaitUntil([&] { return closer.Count() == 8; }, 1000ms));
    EXPECT_EQ(g_closes.load(), 0);
  }
  // The closer's destructor has closed all eight sockets, each with one callback.
  EXPECT_EQ(g_closes.load(), 8) << "no linger is left behind";
  for (const Pair& p : pairs) ::close(p.browser);
}

TEST(LingeringCloser, PastTheLimitTheOldestCloses) {
  // kMaxLingering + 1 pairs need two descriptors each, beyond what a default limit may allow.
  ASSERT_TRUE(kv::net::RaiseOpenFileLimit());
  g_closes = 0;
  LingeringCloser closer(&CountClose);
  std::vector<Pair> pairs;
  for (size_t i = 0; i <= LingeringCloser::kMaxLingering; ++i) {
    pairs.push_back(Connect());
    ASSERT_GE(pairs.back().ours, 0) << i;
    Answer(pairs.back(), "x");
    closer.Add(pairs.back().ours);
  }
  EXPECT_TRUE(kvtest::WaitUntil([&] { return g_closes.load() == 1; }, 1000ms));
  EXPECT_EQ(closer.Count(), LingeringCloser::kMaxLingering);
  // The first pair's browser sees a clean end because the closer closed its socket.
  EXPECT_TRUE(ReadToEnd(pairs.front().browser, 1000ms).clean_end) << "the oldest was closed";
  for (const Pair& p : pairs) ::close(p.browser);
  // Closing the browsers lets each remaining connection end before its linger runs out.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return closer.Count() == 0; }, 2000ms)) << "the others end with the browsers";
}
