// Time from a client's connect to the proxy engine's accept, with the engine idle
// (a pause of about 11 ms between passes) and busy (back-to-back connections),
// against a bare loop that waits in poll and accepts. Compare the "engine" rows
// with the "bare" row of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Engine/Engine.h"
#include "Manager/ModuleManager.h"
#include "ends/ModuleUp.h"
#include "platform/NamedEvent.h"
#include "platform/NetSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens and closes a loopback listener on port 0 to learn a port the kernel treats as free;
// returns -1 if either step fails.
int FreePort() {
  auto l = kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
  if (!l) return -1;
  auto at = kv::net::LocalEndpoint(*l);
  (void)kv::net::Close(*l);
  return at ? at->port : -1;
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connect and the wait until the counter moves; returns seconds.
double OneAccept(int port, const std::function<uint64_t()>& accepted) {
  // Spins without sleeping, so the interval ends as soon as the accept is counted; the interval
  // starts before connect, so it includes connect as well.
  uint64_t before = accepted();
  auto t0 = Clock::now();
  int fd = ConnectTo(port);
  while (accepted() == before) {
  }
  auto t1 = Clock::now();
  if (fd >= 0) ::close(fd);
  return std::chrono::duration<double>(t1 - t0).count();
}

void Run(benchmark::State& state, int port, const std::function<uint64_t()>& accepted, int idle_gap_ms) {
  for (auto _ : state) {
    // With manual time only OneAccept's interval is reported, so the sleep before each pass is
    // left out.
    if (idle_gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idle_gap_ms));
    state.SetIterationTime(OneAccept(port, accepted));
  }
}

// The proxy engine on its own thread, in a private KV_ROOT.
struct EngineUnderTest {
  std::filesystem::path root;
  int port = -1;
  std::unique_ptr<Engine> engine;
  std::thread thread;

  // mkdtemp fills in templ, and root copies the result; KV_ROOT and KV_PROXY_PORT are set before
  // the Engine is made and started, and Run then goes to its own thread.
  EngineUnderTest() {
    char templ[] = "/tmp/kvbench-XXXXXX";
    root = ::mkdtemp(templ);
    setenv("KV_ROOT", root.c_str(), 1);
    port = FreePort();
    setenv("KV_PROXY_PORT", std::to_string(port).c_str(), 1);
    engine = std::make_unique<Engine>();
    engine->Start();
    thread = std::thread([this] { engine->Run(); });
  }
  ~EngineUnderTest() {
    // The exit event is set before join; the engine is destroyed only after its thread has
    // finished, and the private root is removed last.
    if (auto e = kv::NamedEvent::Open("KelvarionExit")) (void)e->Set();
    thread.join();
    engine.reset();
    std::filesystem::remove_all(root);
  }
  uint64_t Accepted() const { return engine->up().upper(); }
};

// A bare accept loop: poll with a time-out, accept, count.
struct BareLoop {
  int listener = -1;
  int port = -1;
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // The 50 ms poll time-out bounds the destructor's join; the counter rises right after each
  // accept, and the accepted socket is closed at once.
  BareLoop() {
    auto l = kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
    listener = *l;
    port = kv::net::LocalEndpoint(listener)->port;
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (s >= 0) {
            ++accepted;
            ::close(s);
          }
        }
      }
    });
  }
  ~BareLoop() {
    stop = true;
    thread.join();
    ::close(listener);
  }
};

// main sets both pointers before RunSpecifiedBenchmarks, and every benchmark dereferences them.
EngineUnderTest* g_engine = nullptr;
BareLoop* g_bare = nullptr;

void BM_BareAcceptLoop(benchmark::State& state) {
  Run(state, g_bare->port, [] { return g_bare->accepted.load(); }, 0);
}

void BM_BareAcceptIdle(benchmark::State& state) {
  Run(state, g_bare->port, [] { return g_bare->accepted.load(); }, 100);
}

void BM_EngineAcceptBusy(benchmark::State& state) {
  Run(state, g_engine->port, [] { return g_engine->Accepted(); }, 0);
}

void BM_EngineAcceptIdle(benchmark::State& state) {
  Run(state, g_engine->port, [] { return g_engine->Accepted(); }, 100);
}

// Iteration counts are fixed: 2000 back-to-back passes, or 40 passes with a 100 ms sleep before
// each, which is about four seconds of sleep per idle row.
BENCHMARK(BM_BareAcceptLoop)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAcceptIdle)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAcceptBusy)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAcceptIdle)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace

// Stop signals are installed first; the engine and the bare loop are built after Initialize and
// live on main's stack until after Shutdown.
int main(int argc, char** argv) {
  ModuleManager::InstallStopSignals();
  benchmark::Initialize(&argc, argv);
  EngineUnderTest engine;
  BareLoop bare;
  g_engine = &engine;
  g_bare = &bare;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
