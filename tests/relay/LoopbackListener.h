/*
 * Listens on a loopback port the kernel picks and hands out descriptors from Accept and Connect.
 * It keeps each one in accepted_, so when the listener is destroyed it closes them all, together
 * with the listening socket. Tests use Connect followed by Accept to get both ends of one
 * connection.
 */
#pragma once
// A loopback listener that relay tests accept from (and connect to) by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace relaytest {

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was zeroed, so the bind asked for port 0 and the kernel chose a free one;
    // getsockname reads it back in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  // Waits at most 2 s for a connection; -1 when none came.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  int Connect() {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A descriptor opened here is kept like an accepted one, so the destructor closes it as well.
    accepted_.push_back(c);
    return c;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace relaytest
