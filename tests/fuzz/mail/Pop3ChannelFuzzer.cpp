// The POP3 channel fed client and server pieces from the input, with keep-alive bytes
// asked for between them. Without a rewriter and without keep-alive bytes, the program
// must get exactly the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Kvlsp/mail/CPop3Channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool keepAlive = (data[0] & 1) != 0;
  const size_t cap = (data[0] & 2) != 0 ? 64 : CPop3Channel::kMaxHeldAnswerBytes;
  CPop3Channel::Rewriter rewrite;
  if ((data[0] & 4) != 0) {
    rewrite = [](std::string& body, std::vector<CPop3Channel::Piece>& pieces,
                 std::vector<CPop3Channel::MailReport>&) {
      auto text = std::make_shared<const std::string>(body + "\r\nx");
      pieces.push_back({text, *text});
      return true;
    };
  }
  CPop3Channel ch(rewrite, {}, cap);
  std::string server, got;
  size_t at = 1;
  while (at < size) {
    const uint8_t head = data[at++];
    const size_t n = std::min<size_t>(head & 0x3F, size - at);
    const std::string_view piece(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    if ((head & 0x80) != 0) {
      ch.OnClientData(piece);
    } else {
      ch.OnServerData(piece);
      server.append(piece);
    }
    if (keepAlive && (head & 0x20) != 0) ch.KeepAlive();
    if ((head & 0x40) != 0) got += ch.TakeOutput(head & 0x0F);
  }
  ch.OnServerEnd();
  got += ch.TakeOutput();
  if (!keepAlive && !rewrite && got != server) std::abort();
  if (ch.Pending() != 0) std::abort();
  return 0;
}
