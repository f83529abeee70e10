/*
 * Turns Winsock numbers into their labels and errno values into Winsock numbers. Both rest on the
 * table in WinsockErrors.def. The name lookup expands each table row into a case label, so two
 * rows with the same value would not compile. The errno mapping is written out by hand and sends a
 * notice for an errno it lacks.
 */
#include "platform/WinsockErrors.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/Notice.h"

namespace kv {

const char* WinsockErrorName(int code) {
  switch (code) {
#define WINSOCK_ERROR(label, value) \
  case value:                       \
    return #label;
#include "platform/WinsockErrors.def"
#undef WINSOCK_ERROR
  }
  return "unknown";
}

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0: return WSA_OK;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same value on Linux
    // A non-blocking connect still under way is reported as would-block, the same as EAGAIN.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
  }
  // Only the last unmapped errno is remembered. A run of the same value X gives one notice, but X,
  // Y, X gives three. The starting 0 is mapped above, so the first unmapped value always gets a
  // notice.
  static std::atomic<int> last_logged{0};
  if (last_logged.exchange(err) != err) {
    char line[64];
    std::snprintf(line, sizeof line, "kvplatform: errno %d has no Winsock code", err);
    Notice(line);
  }
  return WSASYSCALLFAILURE;
}

}  // namespace kv
