#pragma once
// One HTTP message of a transaction: the parsed header, the state, and the 21 stage
// slots through which the body travels from the socket that received it, through the
// filters, to the socket that sends it on. The message owns its header and every
// slice in its slots.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpHeader.h"
#include "transaction/DesignTransaction.h"

class SliceZero;
class SocketPipeline;

class Msg : public DesignMsg {
 public:
  // States.
  static constexpr int kStateNew = 0;
  static constexpr int kStateReading = 1;   // header not yet complete
  static constexpr int kStateBody = 2;      // header complete, body in progress
  static constexpr int kStateComplete = 3;
  static constexpr int kStateFailed = 4;    // closed before the header ended, or a request cut short
  static constexpr int kStateUnconfirmed = 5;  // ended without a confirmed end of body

  // A received message: state 0, header pending, no header, no socket, a new
  // SliceZero in slot 0.
  Msg();
  // A generated message (an answer made in the proxy): state 3, header pending, the
  // given header, no socket, the slice in the given slot.
  Msg(std::unique_ptr<HttpHeader> header, int slot, std::unique_ptr<DesignSlice> slice);
  // Deletes the slices, the header and an owned socket.
  ~Msg() override;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  DesignSlice** StageSlot(int n) override;
  // Puts a slice into an empty slot (the message owns it from then on); false, and the
  // slice is deleted, when the slot is taken or out of range.
  bool SetStage(int n, std::unique_ptr<DesignSlice> slice);

  const std::string& id() const { return id_; }
  // Slot 0 as the receive slice, or null (generated messages).
  SliceZero* Receive() const;
  // The header is still to be sent, or some slice holds bytes.
  bool HasPending() const;
  // 0 while the socket is absent or neither closed by the peer nor failed; when it is
  // closed or failed: 1 when the message ended (state 3, 4 or 5) with nothing
  // pending, else 2.
  int GetSendingState() const;
  bool IsEnded() const { return state >= kStateComplete; }

  // Takes a connection; owned: the message closes and frees it unless a pool takes it
  // (a browser connection), else it stays the pool's (a server connection).
  void AttachSocket(SocketPipeline* s, bool owned);
  // Gives the connection up (to a pool, which takes it over); returns it.
  SocketPipeline* DetachSocket();
  bool OwnsSocket() const { return owns_socket_; }
  // The connection that receives or sends this message; null for a generated message.
  SocketPipeline* socket() const { return socket_; }

  int state = kStateNew;
  // Set on creation; cleared when the header has been written to the outgoing socket
  // or the request has been answered in the proxy.
  bool header_pending = true;
  // Set until the filters of this direction have run over the complete header once
  // (filters that act once per message test it; Transaction::FiltersRan clears it
  // after that pass, a filter that answers the request clears it at once).
  bool first_pass = true;
  // The request went out on its server connection (statistics note it once).
  bool sending = false;
  std::unique_ptr<HttpHeader> header;
  // Tick at which sending first met a full socket buffer; 0 while none.
  uint64_t would_block_since = 0;

 private:
  std::array<DesignSlice*, kStageCount> stages_{};
  std::string id_;
  SocketPipeline* socket_ = nullptr;
  bool owns_socket_ = false;
};
