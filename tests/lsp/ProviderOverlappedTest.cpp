// Asynchronous select, the overlapped emulation and threads, on the provider's code
// linked into this test (the rules' socket services are reached directly).
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "Kvlsp/provider/COverlappedManager.h"
#include "Kvlsp/provider/ProviderStartup.h"
#include "Kvlsp/provider/SocketServices.h"
#include "ProviderTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kvlsp_test {
namespace {

using namespace std::chrono_literals;

// Starts the provider's linked-in code directly through kvlsp::Startup with the harness's upcalls,
// so tests can call the provider's own socket services alongside the procedure table it fills in
// t_.
class Linked : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.SetCatalog(StandardCatalog());
    WSPDATA data{};
    ASSERT_EQ(kvlsp::Startup(&data, harness_.Upcalls(), &t_), 0);
  }
  void TearDown() override {
    int err = 0;
    // Clears the "hold" switch that OverlappedPoolAndPendingResults sets, in case that test stops
    // early, before the provider is cleaned up.
    base_.set("hold", 0);
    t_.lpWSPCleanup(&err);
  }
  // Opens a provider socket on the chained catalog entry and connects it blocking to the listener;
  // the accepted descriptor goes to *peer, which the caller must close.
  SOCKET Connected(Listener& l, int* peer) {
    WSAPROTOCOL_INFOW info = harness_.FindEntry(kChainId)->info;
    int err = 0;
    SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
    EXPECT_NE(s, INVALID_SOCKET) << err;
    EXPECT_EQ(t_.lpWSPConnect(s, l.Addr(), sizeof l.addr, nullptr, nullptr, nullptr, nullptr, &err), 0) << err;
    *peer = l.Accept();
    return s;
  }
  Harness harness_;
  WSPPROC_TABLE t_{};
  TestBase base_;
};

// The program's own message number; the base is expected to see the provider's WM_USER + 100
// instead.
constexpr UINT kProgramMessage = WM_USER + 7;

TEST_F(Linked, AsyncSelectRelaysAndRenotifies) {
  Listener l;
  int peer = -1;
  SOCKET s = Connected(l, &peer);
  RecordingWindow window;
  int err = 0;
  ASSERT_EQ(t_.lpWSPAsyncSelect(s, &window, kProgramMessage, FD_READ | FD_CLOSE, &err), 0);
  // The base records the provider's message, not kProgramMessage, and event mask 33, which is
  // FD_READ (1) plus FD_CLOSE (32).
  EXPECT_EQ(base_.Count("asyncselect " + std::to_string(s) + " " + std::to_string(WM_USER + 100) + " 33"), 1u)
      << base_.Log();
  EXPECT_TRUE(kvlsp::IsSocketEventDriven(s));

  // A lower notice reaches the program's window under the provider's handle.
  ASSERT_TRUE(base_.notify(s, FD_CLOSE));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return window.Count(kProgramMessage, s, FD_CLOSE) == 1; }, 2s));

  // A layer holding data keeps the program reading: FD_READ every 100 ms.
  ASSERT_TRUE(kvlsp::PostSocketNotice(s, 5));
  // Three FD_READ notices within 3 s show that the notice repeats rather than firing once.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return window.Count(kProgramMessage, s, FD_READ) >= 3; }, 3s));
  // Posting 0 ends the repeats; the 150 ms pause lets a notice already due arrive, then the count
  // must hold for 350 ms, more than three 100 ms periods.
  ASSERT_TRUE(kvlsp::PostSocketNotice(s, 0));
  std::this_thread::sleep_for(150ms);
  size_t settled = window.Count(kProgramMessage, s, FD_READ);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(window.Count(kProgramMessage, s, FD_READ), settled);

  // ... and until the socket is closed.
  ASSERT_TRUE(kvlsp::PostSocketNotice(s, 1));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return window.Count(kProgramMessage, s, FD_READ) > settled; }, 2s));
  ASSERT_EQ(t_.lpWSPCloseSocket(s, &err), 0);
  // After close the provider no longer knows the socket, so a new notice is refused, and the two
  // counts below show the repeats have stopped.
  EXPECT_FALSE(kvlsp::PostSocketNotice(s, 1));
  std::this_thread::sleep_for(150ms);
  settled = window.Count(kProgramMessage, s, FD_READ);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(window.Count(kProgramMessage, s, FD_READ), settled);
  ::close(peer);
}

// Exercises the per-socket store the rules use: remote address, a 32-bit value and indexed flags
// read back what was set, while the peer and local queries report the real connection.
TEST_F(Linked, SocketServicesForTheRules) {
  Listener l;
  int peer = -1;
  SOCKET s = Connected(l, &peer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  EXPECT_TRUE(kvlsp::SetSocketRemoteAddr(s, a));
  sockaddr_in back{};
  EXPECT_TRUE(kvlsp::GetSocketRemoteAddr(s, &back));
  EXPECT_EQ(back.sin_port, htons(8080));
  // The value belongs to the rule that took the socket; the services keep what is set.
  EXPECT_TRUE(kvlsp::SetSocketValue(s, 4242));
  int32_t v = 0;
  EXPECT_TRUE(kvlsp::GetSocketValue(s, &v));
  EXPECT_EQ(v, 4242);
  EXPECT_TRUE(kvlsp::SetSocketFlag(s, 1, 1));
  uint8_t f = 0;
  EXPECT_TRUE(kvlsp::GetSocketFlag(s, 1, &f));
  EXPECT_EQ(f, 1);
  EXPECT_EQ(kvlsp::GetPeerPort(s), ntohs(l.addr.sin_port));
  // GetPeerAddr answers in host order: it is compared with INADDR_LOOPBACK without htonl.
  EXPECT_EQ(kvlsp::GetPeerAddr(s), INADDR_LOOPBACK);
  EXPECT_NE(kvlsp::GetLocalPort(s), 0);
  // No asynchronous select was requested on this socket.
  EXPECT_FALSE(kvlsp::IsSocketEventDriven(s));
  // An unknown handle makes the getters fail rather than return a default.
  EXPECT_FALSE(kvlsp::GetSocketValue(999999, &v));
  int err = 0;
  t_.lpWSPCloseSocket(s, &err);
  ::close(peer);
}

// Fills every record of the overlapped pool with receives that cannot complete, checks the
// overflow and the no-wait query, then lets them all finish on end of stream.
TEST_F(Linked, OverlappedPoolAndPendingResults) {
  Listener l;
  int peer = -1;
  SOCKET s = Connected(l, &peer);
  base_.set("hold", 1);
  constexpr size_t kPool = kvlsp::COverlappedManager::kPoolRecords;
  // One extra slot for the request that must find the pool full.
  std::vector<WSAOVERLAPPED> ovs(kPool + 1);
  std::vector<char> bytes(kPool + 1);
  std::vector<WSABUF> bufs(kPool + 1);
  int err = 0;
  for (size_t i = 0; i < kPool; ++i) {
    // Each receive gets its own one-byte buffer and OVERLAPPED, since every pending request keeps
    // pointing at them until it completes.
    bufs[i] = {1, &bytes[i]};
    DWORD got = 0, flags = 0;
    ASSERT_EQ(t_.lpWSPRecv(s, &bufs[i], 1, &got, &flags, &ovs[i], nullptr, nullptr, &err), SOCKET_ERROR);
    // 997 means the receive was queued; i in the message names the request that was not.
    ASSERT_EQ(err, 997) << i;
  }
  // The thousandth outstanding operation finds no record.
  bufs[kPool] = {1, &bytes[kPool]};
  DWORD got = 0, flags = 0;
  EXPECT_EQ(t_.lpWSPRecv(s, &bufs[kPool], 1, &got, &flags, &ovs[kPool], nullptr, nullptr, &err), SOCKET_ERROR);
  // Once every record is in use, the next request is refused with 10055 instead of being queued.
  EXPECT_EQ(err, 10055);
  // Still pending, asked without waiting: 996.
  DWORD done = 0;
  EXPECT_EQ(t_.lpWSPGetOverlappedResult(s, &ovs[0], &done, FALSE, &flags, &err), FALSE);
  EXPECT_EQ(err, 996);
  // The peer ends: every receive completes with 0 bytes.
  ::shutdown(peer, SHUT_WR);
  base_.set("hold", 0);
  // CompletedOverlapped counts requests the harness saw finish; exactly kPool must, because the
  // refused one never entered the pool.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return harness_.CompletedOverlapped() == kPool; }, 30s))
      << harness_.CompletedOverlapped();
  // The last request issued also reports TRUE with 0 bytes, the end-of-stream result.
  EXPECT_EQ(t_.lpWSPGetOverlappedResult(s, &ovs[kPool - 1], &done, FALSE, &flags, &err), TRUE);
  EXPECT_EQ(done, 0u);
  // Outstanding dropping to 0 shows every record went back to the pool after completion.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return kvlsp::COverlappedManager::Outstanding() == 0; }, 5s));
  t_.lpWSPCloseSocket(s, &err);
  ::close(peer);
}

// Filled by Routine so the test thread can check on which thread, and with what values, the
// completion routine ran.
std::atomic<std::thread::id> gRoutineThread;
std::atomic<DWORD> gRoutineBytes{0};
// Starts at 1 so that a 0 afterwards proves Routine stored the error.
std::atomic<DWORD> gRoutineError{1};

void Routine(DWORD error, DWORD bytes, WSAOVERLAPPED*, DWORD) {
  gRoutineThread = std::this_thread::get_id();
  gRoutineBytes = bytes;
  gRoutineError = error;
}

// First a receive with a completion routine, then a send with an event and no routine, then an
// event the provider must reject.
TEST_F(Linked, CompletionRoutineRunsOnTheIssuingThread) {
  Listener l;
  int peer = -1;
  SOCKET s = Connected(l, &peer);
  int err = 0;
  WSAOVERLAPPED ov{};
  char buf[16];
  WSABUF b{sizeof buf, buf};
  // The routine is tied to this thread's id, so the test expects it to run on this thread during
  // an alertable wait.
  WSATHREADID me = harness_.CurrentThread();
  DWORD got = 0, flags = 0;
  ASSERT_EQ(t_.lpWSPRecv(s, &b, 1, &got, &flags, &ov, &Routine, &me, &err), SOCKET_ERROR);
  ASSERT_EQ(err, 997);
  ::send(peer, "hello", 5, 0);
  int ran = 0;
  // Waits alertably in 100 ms slices, at most 50 times (5 s), until one routine has run.
  for (int i = 0; i < 50 && ran == 0; ++i) ran = harness_.AlertableWait(100ms);
  ASSERT_EQ(ran, 1);
  EXPECT_EQ(gRoutineThread.load(), std::this_thread::get_id());
  EXPECT_EQ(gRoutineBytes.load(), 5u);
  EXPECT_EQ(gRoutineError.load(), 0u);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Without a routine: the program's event is signalled and the wait returns.
  WSAOVERLAPPED ov2{};
  // An eventfd descriptor serves as the event handle.
  ov2.hEvent = ::eventfd(0, EFD_CLOEXEC);
  WSABUF out{3, const_cast<char*>("abc")};
  DWORD sent = 0;
  ASSERT_EQ(t_.lpWSPSend(s, &out, 1, &sent, 0, &ov2, nullptr, nullptr, &err), SOCKET_ERROR);
  ASSERT_EQ(err, 997);
  DWORD done = 0;
  // TRUE asks to wait for completion, so done holds the 3 bytes sent.
  EXPECT_EQ(t_.lpWSPGetOverlappedResult(s, &ov2, &done, TRUE, &flags, &err), TRUE);
  EXPECT_EQ(done, 3u);
  char three[3];
  EXPECT_EQ(::recv(peer, three, 3, MSG_WAITALL), 3);
  // The stand-in library signals the event after marking the request done: the
  // event is closed once it has finished with it.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return harness_.CompletedOverlapped() == 1; }, 5s));
  ::close(static_cast<int>(ov2.hEvent));
  // A bad event is refused before anything is queued.
  WSAOVERLAPPED bad{};
  // A handle that is no open descriptor; the send fails with 87.
  bad.hEvent = 999999;
  EXPECT_EQ(t_.lpWSPSend(s, &out, 1, &sent, 0, &bad, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 87);
  t_.lpWSPCloseSocket(s, &err);
  ::close(peer);
}

// Threads create, use and close sockets, others read names of sockets that may be
// closing, then the provider is cleaned up.
TEST_F(Linked, ThreadsShareSockets) {
  // Sockets connect to this listener while an acceptor thread accepts and closes each connection
  // at once.
  Listener l;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      // A 50 ms poll lets the acceptor notice stop soon after the other threads finish.
      pollfd p{l.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        int fd = l.Accept();
        if (fd >= 0) ::close(fd);
      }
    }
  });
  // Sixteen slots shared between writers and readers; each holds the last handle written there,
  // which may already be closed.
  std::vector<std::atomic<SOCKET>> shared(16);
  for (auto& s : shared) s = INVALID_SOCKET;
  std::vector<std::thread> threads;
  // Four writers make 40 sockets each; socket i of writer w goes to slot (w*40+i)%16, e.g. writer
  // 1's socket 3 goes to slot 43%16 = 11.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      WSAPROTOCOL_INFOW info = harness_.FindEntry(kChainId)->info;
      for (int i = 0; i < 40; ++i) {
        int err = 0;
        SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
        ASSERT_NE(s, INVALID_SOCKET);
        shared[(w * 40 + i) % shared.size()] = s;
        // Connect and send results are not checked, because the acceptor may already have closed
        // the other end.
        t_.lpWSPConnect(s, l.Addr(), sizeof l.addr, nullptr, nullptr, nullptr, nullptr, &err);
        WSABUF b{1, const_cast<char*>("x")};
        DWORD sent = 0;
        t_.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, &err);
        EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0);
      }
    });
  }
  // Two readers pick slots at random; both seed 7, so they visit the same sequence of slots.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::mt19937 rng(7);
      for (int i = 0; i < 400; ++i) {
        SOCKET s = shared[rng() % shared.size()];
        sockaddr_in a{};
        int len = sizeof a;
        int err = 0;
        // A handle may be closed, or its descriptor reused, between the load and the call; the
        // only failures allowed are 10038 and 10022.
        if (t_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len, &err) != 0) {
          EXPECT_TRUE(err == 10038 || err == 10022) << err;
        }
        // Setting a rule value on a possibly closed socket must not crash; the result is ignored.
        kvlsp::SetSocketValue(s, i);
      }
    });
  }
  for (auto& t : threads) t.join();
  // stop is set only after every writer and reader has joined, so the acceptor serves every
  // connect.
  stop = true;
  acceptor.join();
}

}  // namespace
}  // namespace kvlsp_test
