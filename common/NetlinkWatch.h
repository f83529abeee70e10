#pragma once
// Notices of the kernel's network changes: a netlink socket subscribed to links and
// IPv4 and IPv6 addresses coming and going. Its descriptor is readable when something
// changed, so a program can sleep until then instead of listing the interfaces on a
// timer.
namespace kv {

class NetlinkWatch {
 public:
  // ok() is false when the socket cannot be made (the caller then asks on a timer).
  NetlinkWatch();
  ~NetlinkWatch();
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads every notice that waits; true when there was one, or when notices were lost.
  bool Changed();

 private:
  int fd_ = -1;
};

}  // namespace kv
