// Relaying through the pass-through service against a direct loopback connection in
// the same run: 8 MB from a program to a sink that reads it all, straight ("direct")
// and through the service's straight route ("relayed"); and the pipe's deflate and
// inflate of mail-like text in memory. Compare the rows' bytes per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "_aashared/engine/DumbPipe.h"
#include "_aashared/engine/PassThroughServer.h"
#include "platform/NetSocket.h"

namespace {

// Each transfer carries 8 << 20 = 8,388,608 bytes, and SetBytesProcessed multiplies the iteration
// count by this same figure.
constexpr size_t kTransferBytes = 8 << 20;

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

// Accepts connections one after another; reads each to its end, then answers "ok".
class Sink {
 public:
  // The listener binds loopback port 0, so the kernel picks a free port, which port() then
  // reports; the thread starts only after both fields are set.
  Sink() {
    listener_ = *kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
    port_ = kv::net::LocalEndpoint(listener_)->port;
    thread_ = std::thread([this] {
      std::string buf(1 << 16, '\0');
      // stop_ is checked between polls, so the 20 ms poll time-out bounds how long the
      // destructor's join waits when no client is connecting.
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Reads until recv returns 0 (the peer shut down its writing side) or fails, so "ok" goes
        // out only after every byte has arrived.
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        (void)::send(c, "ok", 2, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // stop_ is set before join, so the thread leaves at its next poll time-out; the listener is
  // closed only once the thread no longer polls it.
  ~Sink() {
    stop_ = true;
    thread_.join();
    (void)kv::net::Close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Loops over partial sends until all of data is out; MSG_NOSIGNAL makes a broken connection return
// an error instead of raising SIGPIPE.
void Transfer(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Waiting for the two-byte answer with MSG_WAITALL makes the iteration end only when the sink
  // has read everything, not when the local send buffer took it.
  char ok[2];
  (void)::recv(fd, ok, sizeof ok, MSG_WAITALL);
  ::close(fd);
}

// Appends numbered CRLF lines whose other words repeat, then cuts the string to exactly n bytes,
// usually in the middle of a line.
std::string MailText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "Line " + std::to_string(i) + " of a message, with words that repeat.\r\n";
  s.resize(n);
  return s;
}

void BM_Direct(benchmark::State& state) {
  Sink sink;
  std::string data(kTransferBytes, 'x');
  // Each iteration opens a fresh connection, so connection set-up is timed together with the
  // transfer.
  for (auto _ : state) Transfer(ConnectTo(sink.port()), data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

void BM_Relayed(benchmark::State& state) {
  Sink sink;
  PassThroughServer server;
  server.Open(0);
  std::atomic<bool> stop{false};
  // Service does pending work, AddWaits collects the server's sockets and Poll waits at most 4 ms,
  // so stop is noticed within about one poll time-out.
  std::thread loop([&] {
    while (!stop) {
      server.Service();
      std::vector<kv::net::PollEntry> entries;
      server.AddWaits(entries);
      (void)kv::net::Poll(entries, std::chrono::milliseconds(4));
    }
  });
  // The preamble goes ahead of the payload and names the sink's port; bytes processed count only
  // the 8 MB payload, so this row compares with BM_Direct.
  std::string preamble = "DestIP: 127.0.0.1\r\nDestPort: " + std::to_string(sink.port()) + "\r\nSrcExe: bench\r\n#";
  std::string data = preamble + std::string(kTransferBytes, 'x');
  for (auto _ : state) Transfer(ConnectTo(server.port()), data);
  stop = true;
  loop.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

void BM_PipeDeflate(benchmark::State& state) {
  std::string text = MailText(static_cast<size_t>(state.range(0)));
  DumbPipe pipe(1, 1);
  for (auto _ : state) {
    pipe.in().Append(text);
    pipe.Transform(DumbPipe::Coding::kDeflate, true);
    // Clearing out each iteration keeps the deflated output from piling up across iterations.
    pipe.out().Clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PipeInflate(benchmark::State& state) {
  std::string text = MailText(static_cast<size_t>(state.range(0)));
  DumbPipe deflater(1, 1);
  deflater.in().Append(text);
  deflater.Transform(DumbPipe::Coding::kDeflate, true);
  // One sync-flushed piece, inflated again and again by fresh pipes.
  std::string z(deflater.out().View());
  for (auto _ : state) {
    // A new pipe each iteration means every inflate starts from fresh state.
    DumbPipe pipe(2, 1);
    pipe.in().Append(z);
    pipe.Transform(DumbPipe::Coding::kInflate, false);
    benchmark::DoNotOptimize(pipe.out().Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(z.size());
}

}  // namespace

// Real time is used because the work runs on the sink and server threads, whose CPU time the
// benchmark thread's clock would not include.
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relayed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeDeflate)->Arg(1460)->Arg(16384)->Arg(262144);
BENCHMARK(BM_PipeInflate)->Arg(16384)->Arg(262144);
BENCHMARK_MAIN();
