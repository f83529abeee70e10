// A client program that the preload tests run with libkvws2.so preloaded. Each mode
// drives one way programs use sockets against its own loopback listener and exits 0
// when everything behaved as without the preload. It prints "provider=1" when the
// provider is mapped into it.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"
#include "kvrclnt/include/kvrclnt.h"

namespace {

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "check failed: %s (line %d, errno %d)\n", #cond, __LINE__, errno); \
      std::exit(1);                                                                 \
    }                                                                               \
  } while (0)

struct Server {
  int fd;
  sockaddr_in addr{};
};

Server Listen() {
  Server s;
  s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(s.fd >= 0);
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(::bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr) == 0);
  CHECK(::listen(s.fd, 256) == 0);
  socklen_t len = sizeof s.addr;
  CHECK(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len) == 0);
  return s;
}

int Connect(const Server& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(fd >= 0);
  CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) == 0);
  return fd;
}

std::string ReadAll(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the preload's start library started the product's provider.
bool ProviderStarted() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name != "libkvws2core.so" && name != "libkvws2solo.so") continue;
    void* core = ::dlopen(line.substr(line.find('/')).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    auto started = core ? reinterpret_cast<const char* (*)()>(::dlsym(core, "Kvws2CoreProvider")) : nullptr;
    return started != nullptr && std::string(started()).ends_with("/libKvlsp.so");
  }
  return false;
}

void Basic() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  CHECK(a >= 0);
  CHECK(::send(c, "hello", 5, 0) == 5);
  CHECK(ReadAll(a, 5) == "hello");
  CHECK(::write(a, "back", 4) == 4);
  char buf[8];
  CHECK(::recv(c, buf, sizeof buf, 0) == 4);
  ::close(a);
  ::close(c);
  ::close(s.fd);
}

void NonBlocking() {
  Server s = Listen();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int rc = ::connect(c, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr);
  CHECK(rc == 0 || errno == EINPROGRESS);
  pollfd p{c, POLLOUT, 0};
  CHECK(::poll(&p, 1, 5000) == 1);
  int soerr = -1;
  socklen_t len = sizeof soerr;
  CHECK(::getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0);
  int a = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK);
  CHECK(a >= 0 && (::fcntl(a, F_GETFL) & O_NONBLOCK) != 0);
  char buf[4];
  CHECK(::recv(c, buf, sizeof buf, 0) == -1 && errno == EAGAIN);
  int n = 0;
  CHECK(::ioctl(c, FIONREAD, &n) == 0 && n == 0);
  ::close(a);
  ::close(c);
}

void Writev() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  std::string line = "GET / HTTP/1.1\r\n", rest = "Host: x\r\n\r\n";
  iovec v1[1] = {{line.data(), line.size()}};
  CHECK(::writev(c, v1, 1) == static_cast<ssize_t>(line.size()));
  iovec v2[2] = {{rest.data(), 5}, {rest.data() + 5, rest.size() - 5}};
  CHECK(::writev(c, v2, 2) == static_cast<ssize_t>(rest.size()));
  CHECK(ReadAll(a, line.size() + rest.size()) == line + rest);
  ::close(a);
  ::close(c);
}

void Threads() {
  Server s = Listen();
  std::atomic<int> accepted{0};
  std::thread acceptor([&] {
    while (accepted < 1000) {
      int a = ::accept(s.fd, nullptr, nullptr);
      if (a < 0) break;
      char b;
      if (::read(a, &b, 1) == 1) ++accepted;
      ::close(a);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        int c = Connect(s);
        CHECK(::send(c, "x", 1, 0) == 1);
        ::close(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  acceptor.join();
  CHECK(accepted == 1000);
}

void Fork() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child sends on the socket it inherited, then opens the catalog itself.
    if (::send(c, "child", 5, 0) != 5) _exit(2);
    auto enumProtocols = reinterpret_cast<LPWSCENUMPROTOCOLS>(dlsym(RTLD_DEFAULT, "WSCEnumProtocols"));
    DWORD size = 0;
    int err = 0;
    if (enumProtocols == nullptr || enumProtocols(nullptr, nullptr, &size, &err) != SOCKET_ERROR || err != 10055) _exit(3);
    int c2 = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c2 < 0 || ::connect(c2, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr) != 0) _exit(4);
    if (::send(c2, "more", 4, 0) != 4) _exit(5);
    _exit(0);
  }
  CHECK(ReadAll(a, 5) == "child");
  int a2 = ::accept(s.fd, nullptr, nullptr);
  CHECK(ReadAll(a2, 4) == "more");
  int status = 0;
  CHECK(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void Fdopen(const char* file) {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  FILE* f = ::fdopen(c, "w");
  CHECK(f != nullptr);
  std::fputs("over stdio", f);
  CHECK(::fclose(f) == 0);
  CHECK(ReadAll(a, 100) == "over stdio");
  // The number may come back as a file: it is a file now.
  FILE* out = std::fopen(file, "w");
  CHECK(out != nullptr);
  std::fputs("file contents", out);
  CHECK(std::fclose(out) == 0);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  CHECK(text == "file contents");
  Basic();
}

void Dup2() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  CHECK(::dup2(c, 100) == 100);
  CHECK(::close(c) == 0);
  CHECK(::send(100, "dup", 3, 0) == 3);
  CHECK(ReadAll(a, 3) == "dup");
  int d = ::fcntl(100, F_DUPFD_CLOEXEC, 200);
  CHECK(d >= 200);
  CHECK(::close(100) == 0);
  CHECK(::write(d, "fd2", 3) == 3);
  CHECK(ReadAll(a, 3) == "fd2");
  CHECK(::close(d) == 0);
  char b;
  CHECK(::read(a, &b, 1) == 0);  // the last close ended the connection
}

void Peek() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  CHECK(::send(a, "peeked", 6, 0) == 6);
  char buf[16];
  pollfd p{c, POLLIN, 0};
  CHECK(::poll(&p, 1, 5000) == 1);
  CHECK(::recv(c, buf, sizeof buf, MSG_PEEK) == 6);
  CHECK(::recv(c, buf, sizeof buf, 0) == 6 && std::memcmp(buf, "peeked", 6) == 0);
}

void Errors() {
  Server s = Listen();
  int c = Connect(s);
  int a = ::accept(s.fd, nullptr, nullptr);
  ::close(a);
  int err = 0;
  for (int i = 0; i < 50 && err == 0; ++i) {
    if (::send(c, "x", 1, MSG_NOSIGNAL) < 0) err = errno;
    ::usleep(2000);
  }
  CHECK(err == EPIPE || err == ECONNRESET);
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in closed = s.addr;
  ::close(s.fd);  // nobody listens there any more
  CHECK(::connect(refused, reinterpret_cast<sockaddr*>(&closed), sizeof closed) == -1 && errno == ECONNREFUSED);
  int notSock = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(::listen(notSock, 1) == 0 || errno != 0);
}

// A socket closed by a raw system call, behind the hooks; its number comes back as a
// file and as a local socket, and both work as such.
void Stale(const char* file) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s.sock", file);
  ::unlink(addr.sun_path);
  CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(c >= 0);
  CHECK(::syscall(SYS_close, c) == 0);
  int f = ::open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK(f == c);
  CHECK(::write(f, "file bytes", 10) == 10);
  CHECK(::lseek(f, 0, SEEK_SET) == 0);
  char buf[16] = {};
  CHECK(::read(f, buf, sizeof buf) == 10 && std::memcmp(buf, "file bytes", 10) == 0);
  CHECK(::syscall(SYS_close, f) == 0);
  int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
  CHECK(u == c);
  CHECK(::connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  CHECK(::close(u) == 0);
  ::unlink(addr.sun_path);
}

// Three threads create, connect and close sockets through the provider while the main
// thread forks (up to `forks` times, for at most 10 s); every child uses the provider at
// once (a lock some thread held at the fork must not stay locked in the child). A child
// that does not finish within `limit` seconds is reported with its pid; with `keep` it
// is left running (for a debugger), otherwise its alarm ends it.
void ForkStress(int forks, unsigned limit, bool keep) {
  Server s = Listen();
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int a = ::accept(s.fd, nullptr, nullptr);
      if (a >= 0) ::close(a);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (unsigned round = 0; !stop; ++round) {
        int d = ::socket(AF_INET, SOCK_STREAM, 0);
        if (d < 0) continue;
        // Every eighth socket connects; a failure (say, no ephemeral port left) is no fault here.
        if (round % 8 == 0) (void)::connect(d, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr);
        ::close(d);
      }
    });
  }
  auto enumProtocols = reinterpret_cast<LPWSCENUMPROTOCOLS>(dlsym(RTLD_DEFAULT, "WSCEnumProtocols"));
  // A slow machine forks fewer times instead of running long.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int failed = 0, done = 0;
  for (int i = 0; i < forks && failed == 0 && std::chrono::steady_clock::now() < until; ++i, ++done) {
    pid_t pid = ::fork();
    CHECK(pid >= 0);
    if (pid == 0) {
      ::alarm(keep ? 600 : limit);  // kept for a debugger: the parent reports it first
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr) != 0) _exit(3);
      if (::send(c, "x", 1, 0) != 1) _exit(4);
      if (::close(c) != 0) _exit(5);
      DWORD size = 0;
      int err = 0;
      if (enumProtocols == nullptr || enumProtocols(nullptr, nullptr, &size, &err) != SOCKET_ERROR || err != 10055) _exit(6);
      _exit(0);
    }
    int status = 0;
    pid_t got = 0;
    for (unsigned waited = 0; waited < limit * 100 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++waited) {
      ::usleep(10000);
    }
    if (got == 0) {
      std::fprintf(stderr, "fork %d: child %d hung\n", i, static_cast<int>(pid));
      if (keep) ::pause();
      CHECK(::waitpid(pid, &status, 0) == pid);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fork %d: child status %d\n", i, status);
      ++failed;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  ::shutdown(s.fd, SHUT_RDWR);
  acceptor.join();
  CHECK(failed == 0);
  std::printf("forks=%d\n", done);
}

// The program's first socket starts the preload on one thread while another thread
// forks `delayUs` later: the fork's handlers and the start take the same locks, and must
// not wait for each other. A hang ends in the alarm.
void ForkAtStart(unsigned delayUs) {
  ::alarm(10);
  std::atomic<bool> go{false};
  std::thread first([&] {
    while (!go) {
    }
    int d = ::socket(AF_INET, SOCK_STREAM, 0);
    if (d >= 0) ::close(d);
  });
  go = true;
  ::usleep(delayUs);
  pid_t pid = ::fork();
  CHECK(pid >= 0);
  if (pid == 0) _exit(0);
  int status = 0;
  CHECK(::waitpid(pid, &status, 0) == pid);
  first.join();
}

// The start library the preload loaded: "solo" (the self-contained one), "core" (the one
// that shares the platform library), or "none".
std::string StartLibrary() {
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  if (text.find("/libkvws2solo.so") != std::string::npos) return "solo";
  if (text.find("/libkvws2core.so") != std::string::npos) return "core";
  return "none";
}

// The most descriptors this process has open on one shared-memory file of a store below
// `root` (SQLite's "-shm"), and how many such files are open.
std::pair<int, int> StoreMemoryFiles(const std::string& root) {
  std::map<std::string, int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      if (path.starts_with(root + "/") && path.ends_with("-shm")) ++open[path];
    }
    ::closedir(d);
  }
  int most = 0;
  for (const auto& [path, count] : open) most = std::max(most, count);
  return {most, static_cast<int>(open.size())};
}

// A product library loaded after the program's first socket (`first` "socket"), or before
// it ("library"): libkvrclnt.so reads the settings, then `probe` (a library that links
// the platform library too) holds a write transaction of the machine hive while the
// preload's start library changes the catalog in that hive through the catalog functions.
// The change must wait for the transaction: both copies of the platform layer's code go
// through one SQLite file layer. Prints what it saw.
void StoreLayer(const std::string& first, const char* kvrclnt, const char* probe) {
  auto loadClient = [&] {
    void* lib = ::dlopen(kvrclnt, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != nullptr);
    auto check = reinterpret_cast<decltype(&CheckChangedParameters)>(::dlsym(lib, "CheckChangedParameters"));
    CHECK(check != nullptr);
    SettingsRecord record{};
    (void)check(&record, "tolvenmarkgate_accel");
  };
  if (first == "library") loadClient();
  int d = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(d >= 0);
  ::close(d);
  if (first == "socket") loadClient();
  const char* root = std::getenv("KV_ROOT");
  CHECK(root != nullptr);
  const auto [most, files] = StoreMemoryFiles(root);

  void* lib = ::dlopen(probe, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != nullptr);
  auto hold = reinterpret_cast<int (*)()>(::dlsym(lib, "StoreProbeHoldWrite"));
  auto commit = reinterpret_cast<int (*)()>(::dlsym(lib, "StoreProbeCommit"));
  using InstallNameSpace = int (*)(const WCHAR*, const WCHAR*, DWORD, DWORD, const GUID*);
  using UnInstallNameSpace = int (*)(const GUID*);
  auto install = reinterpret_cast<InstallNameSpace>(::dlsym(RTLD_DEFAULT, "WSCInstallNameSpace"));
  auto uninstall = reinterpret_cast<UnInstallNameSpace>(::dlsym(RTLD_DEFAULT, "WSCUnInstallNameSpace"));
  CHECK(hold != nullptr && commit != nullptr && install != nullptr && uninstall != nullptr);
  CHECK(hold() == 0);
  const GUID id = {0x6B1D7E33, 0x0C2A, 0x4F55, {0x91, 0x0E, 0x2A, 0x44, 0x7C, 0x19, 0x5D, 0x03}};
  const char16_t name[] = u"store layer probe";
  const char16_t path[] = u"/nonexistent/libns.so";
  std::atomic<bool> done{false};
  int written = -1;
  std::thread changer([&] {
    written = install(name, path, 12, 1, &id);
    done = true;
  });
  // While the transaction is held the change cannot end; on a slow machine this only
  // looks for a shorter while, it never fails a sound build.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool excluded = !done;
  CHECK(commit() == 0);
  changer.join();
  std::printf("start=%s shm=%d shmfiles=%d excluded=%d write=%d\n", StartLibrary().c_str(), most, files,
              excluded ? 1 : 0, written);
  CHECK(uninstall(&id) == 0);
}

}  // namespace

// The host names the preload keeps for the program's lookups, as the provider asks for
// them by address: one line "<step> <name or ->" per step; lookups from 8 threads at once
// with forks between them, after which every answer, also in the forked children, is one
// of the names looked up.
void Names() {
  using NameOf = int (*)(const sockaddr*, socklen_t, char*, size_t);
  const auto nameOf = reinterpret_cast<NameOf>(dlsym(RTLD_DEFAULT, "Kvws2HostNameOf"));
  CHECK(nameOf != nullptr);
  auto ask = [&](const char* step, int family, const char* address) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* four = reinterpret_cast<sockaddr_in*>(&a);
      four->sin_family = AF_INET;
      four->sin_port = htons(110);
      CHECK(::inet_pton(AF_INET, address, &four->sin_addr) == 1);
      len = sizeof *four;
    } else {
      auto* six = reinterpret_cast<sockaddr_in6*>(&a);
      six->sin6_family = AF_INET6;
      CHECK(::inet_pton(AF_INET6, address, &six->sin6_addr) == 1);
      len = sizeof *six;
    }
    char name[300] = "";
    std::printf("%s %s\n", step, nameOf(reinterpret_cast<sockaddr*>(&a), len, name, sizeof name) ? name : "-");
  };
  auto lookup = [](const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name, "110", &hints, &res);
    if (rc == 0) ::freeaddrinfo(res);
    return rc;
  };
  ask("nothing-looked-up", AF_INET, "127.0.0.1");
  CHECK(lookup("localhost") == 0);
  ask("getaddrinfo", AF_INET, "127.0.0.1");
  ask("v4-mapped", AF_INET6, "::ffff:127.0.0.1");
  CHECK(lookup("127.0.0.1") == 0);
  ask("numeric", AF_INET, "127.0.0.1");
  CHECK(::gethostbyname("localhost") != nullptr);
  ask("gethostbyname", AF_INET, "127.0.0.1");
  hostent h{}, *result = nullptr;
  char buffer[2048];
  int err = 0;
  CHECK(::gethostbyname_r("127.0.0.1", &h, buffer, sizeof buffer, &result, &err) == 0 && result != nullptr);
  ask("gethostbyname_r", AF_INET, "127.0.0.1");
  CHECK(lookup(std::string(300, 'a').c_str()) != 0);
  ask("too-long", AF_INET, "127.0.0.1");
  ask("other-address", AF_INET, "127.0.0.2");
  // The table names 127.0.0.1 by one of the two names the threads look up.
  auto loopbackNamedAsLookedUp = [&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[300] = "";
    return nameOf(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name) &&
           (std::strcmp(name, "localhost") == 0 || std::strcmp(name, "127.0.0.1") == 0);
  };
  std::atomic<bool> odd{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)lookup(t % 2 ? "localhost" : "127.0.0.1");
        if (!loopbackNamedAsLookedUp()) odd = true;
      }
    });
  }
  for (int f = 0; f < 20; ++f) {
    const pid_t child = ::fork();
    CHECK(child >= 0);
    if (child == 0) {
      // Only the table is asked here: a lookup of the C library after a fork while other
      // threads look up names may wait forever on a lock of its own.
      ::alarm(10);
      _exit(loopbackNamedAsLookedUp() ? 0 : 1);
    }
    int status = 0;
    CHECK(::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (auto& t : threads) t.join();
  std::printf("threads %s\n", odd ? "odd" : "ok");
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "basic";
  if (mode == "basic") Basic();
  else if (mode == "nonblocking") NonBlocking();
  else if (mode == "writev") Writev();
  else if (mode == "threads") Threads();
  else if (mode == "fork") Fork();
  else if (mode == "fdopen") Fdopen(argc > 2 ? argv[2] : "/tmp/kvws2-client.txt");
  else if (mode == "dup2") Dup2();
  else if (mode == "peek") Peek();
  else if (mode == "errors") Errors();
  else if (mode == "stale") Stale(argc > 2 ? argv[2] : "/tmp/kvws2-stale.txt");
  else if (mode == "forkstress") ForkStress(argc > 2 ? std::atoi(argv[2]) : 100, 8, argc > 3);
  else if (mode == "names") Names();
  else if (mode == "forkatstart") ForkAtStart(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0);
  else if (mode == "storelayer" && argc > 4) StoreLayer(argv[2], argv[3], argv[4]);
  else return 2;
  std::printf("provider=%d\n", ProviderStarted() ? 1 : 0);
  return 0;
}
