/*
 * Opens a non-blocking netlink route socket joined to the link and IPv4/IPv6 address groups.
 * Changed only drains the waiting messages and never parses them, so a caller polls fd() and then
 * calls Changed.
 */
#include "common/NetlinkWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

NetlinkWatch::NetlinkWatch() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NetlinkWatch::~NetlinkWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool NetlinkWatch::Changed() {
  // With no socket, every call reports a change, so the caller re-lists each time.
  if (fd_ < 0) return true;
  bool changed = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      changed = true;
    } else if (n < 0 && errno == ENOBUFS) {
      changed = true;  // the kernel dropped notices: the state is unknown
    } else if (!(n < 0 && errno == EINTR)) {
      return changed;
    }
  }
}

}  // namespace kv
