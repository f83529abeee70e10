#pragma once
// The client side of one connection that a protocol channel follows: every client byte
// goes into the client stream, and complete client lines (ending CR LF) are handed to
// OnCommand in order. The server's bytes are the channel's own business.
#include <mutex>
#include <string>
#include <string_view>

#include "Kvlsp/support/CStrStream.h"

template <typename Req, typename Resp>
class CMsgChannelT {
 public:
  // A client line longer than this cannot be a command: the channel stops following.
  static constexpr size_t kMaxCommandBytes = 64 * 1024;

  CMsgChannelT() {
    client_.Buffer().SetDelimiter("\r\n");
  }
  virtual ~CMsgChannelT() = default;

  // Appends the bytes and runs OnCommand for every complete line. False when a line
  // exceeds kMaxCommandBytes (the rest of the client's bytes are not followed).
  virtual bool ProcessClientData(std::string_view bytes) {
    client_.AppendData(bytes);
    std::string line;
    while (client_.Buffer().ReadLine(line)) {
      if (!OnCommand(Req(line))) return false;
    }
    client_.Buffer().Discard();
    return client_.Buffer().Unread() <= kMaxCommandBytes;
  }

 protected:
  virtual bool OnCommand(const Req&) { return true; }

  CStrStream client_;
  std::mutex lock_;
};
