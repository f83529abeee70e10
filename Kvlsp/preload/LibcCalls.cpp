#include "LibcCalls.h"

#include <dlfcn.h>
#include <pthread.h>

namespace kvws2 {

namespace {
LibcCalls gCalls;
pthread_once_t gOnce = PTHREAD_ONCE_INIT;

template <typename T>
void Bind(T& fn, const char* name) {
  fn = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void Resolve() {
  Bind(gCalls.socket, "socket");
  Bind(gCalls.connect, "connect");
  Bind(gCalls.accept, "accept");
  Bind(gCalls.accept4, "accept4");
  Bind(gCalls.listen, "listen");
  Bind(gCalls.bind, "bind");
  Bind(gCalls.send, "send");
  Bind(gCalls.sendto, "sendto");
  Bind(gCalls.sendmsg, "sendmsg");
  Bind(gCalls.write, "write");
  Bind(gCalls.writev, "writev");
  Bind(gCalls.recv, "recv");
  Bind(gCalls.recvfrom, "recvfrom");
  Bind(gCalls.recvmsg, "recvmsg");
  Bind(gCalls.read, "read");
  Bind(gCalls.readv, "readv");
  Bind(gCalls.ioctl, "ioctl");
  Bind(gCalls.close, "close");
  Bind(gCalls.dup, "dup");
  Bind(gCalls.dup2, "dup2");
  Bind(gCalls.dup3, "dup3");
  Bind(gCalls.fcntl, "fcntl");
  Bind(gCalls.fclose, "fclose");
  Bind(gCalls.getsockopt, "getsockopt");
  Bind(gCalls.setsockopt, "setsockopt");
  Bind(gCalls.getpeername, "getpeername");
  Bind(gCalls.getsockname, "getsockname");
  Bind(gCalls.shutdown, "shutdown");
  Bind(gCalls.close_range, "close_range");
  Bind(gCalls.closefrom, "closefrom");
  Bind(gCalls.sendmmsg, "sendmmsg");
  Bind(gCalls.recvmmsg, "recvmmsg");
  Bind(gCalls.getaddrinfo, "getaddrinfo");
  Bind(gCalls.gethostbyname, "gethostbyname");
  Bind(gCalls.gethostbyname2, "gethostbyname2");
  Bind(gCalls.gethostbyname_r, "gethostbyname_r");
  Bind(gCalls.gethostbyname2_r, "gethostbyname2_r");
}
}  // namespace

// The real functions are looked up when the library is loaded, before the program
// runs: a lookup later, from inside a hook, could run while libc holds one of its own
// locks (setlocale reading its files, for one).
__attribute__((constructor)) void ResolveAtLoad() { pthread_once(&gOnce, Resolve); }

const LibcCalls& Libc() {
  if (__builtin_expect(gCalls.read == nullptr, 0)) pthread_once(&gOnce, Resolve);
  return gCalls;
}

}  // namespace kvws2
