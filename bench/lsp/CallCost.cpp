// The cost of single socket calls, for calls.sh to run with and without libkvws2.so:
//   kvbench_calls serve ADDRESS PORTFILE      a sink: accepts, reads to the end, closes
//   kvbench_calls connect ADDRESS PORT COUNT  COUNT times socket, connect, close (with a
//                                             reset, so that no TIME_WAIT piles up)
//   kvbench_calls send ADDRESS PORT COUNT SIZE  COUNT sends of SIZE bytes on one connection
//   kvbench_calls sendto ADDRESS PORT COUNT SIZE  COUNT UDP datagrams
// Each measuring mode prints the microseconds per call, elapsed and of the process's CPU
// time (user and system), each the best of twelve rounds of COUNT/4 calls.
// ADDRESS is an IPv4 or IPv6 literal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

Address Parse(const char* text, int port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.length = sizeof *v4;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.length = sizeof *v6;
    a.family = AF_INET6;
  } else {
    std::fprintf(stderr, "not an address: %s\n", text);
    std::exit(2);
  }
  return a;
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Serve(const char* address, const char* portFile) {
  Address a = Parse(address, 0);
  int tcp = ::socket(a.family, SOCK_STREAM, 0);
  int udp = ::socket(a.family, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 || ::listen(tcp, 1024) != 0) Fail("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same offset for IPv6
  Address u = Parse(address, port);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&u.storage), u.length) != 0) Fail("bind udp");
  std::ofstream(portFile) << port << "\n";
  std::vector<pollfd> fds = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (fds[i].fd == tcp) {
        int c = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      } else if (fds[i].fd == udp) {
        (void)::recv(udp, buf.data(), buf.size(), 0);
      } else if (::read(fds[i].fd, buf.data(), buf.size()) <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
  }
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The elapsed and the CPU (user and system) seconds since a start.
struct Watch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  std::pair<double, double> Read() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(), CpuSeconds() - cpu};
  }
};

// Prints the microseconds per call, elapsed and of CPU, each the best of twelve rounds
// of a quarter of `count` calls: short rounds, so that on a busy machine some of them
// run undisturbed.
template <typename Round>
void Report(long count, Round round) {
  constexpr int kRounds = 12;
  const long calls = std::max(1L, count / 4);
  double wall = 1e30, cpu = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const auto [w, c] = round(calls);
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
  std::printf("%.2f %.2f\n", wall / static_cast<double>(calls) * 1e6, cpu / static_cast<double>(calls) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  if (argc < 5) {
    std::fprintf(stderr, "usage: kvbench_calls serve ADDRESS PORTFILE | connect|send|sendto ADDRESS PORT COUNT [SIZE]\n");
    return 2;
  }
  const Address to = Parse(argv[2], std::atoi(argv[3]));
  const long count = std::atol(argv[4]);
  const size_t size = argc > 5 ? static_cast<size_t>(std::atol(argv[5])) : 64;
  std::vector<char> data(size, 'x');
  if (mode == "connect") {
    Report(count, [&](long calls) {
      const Watch watch;
      for (long i = 0; i < calls; ++i) {
        int s = ::socket(to.family, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) Fail("connect");
        // Closed with a reset: no TIME_WAIT is left to slow the runs that follow.
        const linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(s);
      }
      return watch.Read();
    });
  } else if (mode == "send") {
    int s = ::socket(to.family, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) Fail("connect");
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Report(count, [&](long calls) {
      const Watch watch;
      for (long i = 0; i < calls; ++i) {
        if (::send(s, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) Fail("send");
      }
      return watch.Read();
    });
    ::close(s);
  } else if (mode == "sendto") {
    int s = ::socket(to.family, SOCK_DGRAM, 0);
    Report(count, [&](long calls) {
      const Watch watch;
      for (long i = 0; i < calls; ++i) {
        if (::sendto(s, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length) < 0) {
          Fail("sendto");
        }
      }
      return watch.Read();
    });
    ::close(s);
  } else {
    return 2;
  }
  return 0;
}
