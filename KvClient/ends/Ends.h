#pragma once
// The reading, writing and time-out code shared by the browser side and the server
// side. Direction 1: the request (read from the browser, written to the server);
// direction 2: the response (read from the server, written to the browser).
//
// Back-pressure: a message's receive slice holds at most kMaxWaitingBytes that the
// writing side has not taken yet; its socket is not read (nor watched for reading)
// until they have moved on.
#include <cstdint>
#include <vector>

#include "platform/NetSocket.h"
#include "system/ByteBuffer.h"

class ContainerTransactions;
class DesignSlice;
class Msg;
class SliceZero;
class SocketSet;
class Transaction;
class UpstreamPool;
class WaitReadiness;

class Ends {
 public:
  static constexpr uint32_t kMaxWaitingBytes = 256 * 1024;
  static constexpr uint32_t kMinReadRoom = 8192;
  static constexpr uint32_t kReadBytes = 256 * 1024;
  // The most one send takes: a read's worth, so that a large body does not go in
  // many small writes.
  static constexpr uint32_t kSendPieceBytes = kReadBytes;
  // Rounds of ReadAll's draining loop in one pass.
  static constexpr int kMaxReadRounds = 16;
  // Time-outs (ms).
  static constexpr uint64_t kServerTimeoutMs = 150000;
  static constexpr uint64_t kServerTimeoutFewMs = 120000;
  static constexpr uint64_t kBrowserHeaderTimeoutMs = 5000;
  static constexpr uint64_t kBrowserHeaderTimeoutFewMs = 2000;
  static constexpr uint64_t kServerWouldBlockMs = 180000;
  // A chunked answer is not started with fewer body bytes at hand.
  static constexpr uint32_t kChunkedStartBytes = 1024;

  // waited: what the wait before this pass found; its ready sockets (and those it did
  // not watch) are read without a Select first, those it found idle wait for the next
  // pass.
  static void ReadAll(int direction, ContainerTransactions& transactions, UpstreamPool* pool,
                      const WaitReadiness* waited = nullptr);
  // True when some read filled all the room it had (the socket may hold more).
  static bool ReadNewData(int direction, ContainerTransactions& transactions, const SocketSet& ready,
                          UpstreamPool* pool);
  // What is still to come of a message whose header states its body's length (at most
  // a read's worth; 0 when unknown).
  static uint32_t StatedRest(const Msg& m, const SliceZero& z);
  static void WriteData(int direction, Transaction& t, ByteBuffer* input, DesignSlice** output, UpstreamPool* pool);

  // Whether the message of the direction may be read now (connected socket, state 1
  // or 2, room under the cap).
  static bool WantsRead(Transaction& t, int direction);
  // What the end-of-pass wait watches for the direction: sockets to read, sockets
  // with bytes to send, and (request) browsers whose answer is being converted, for
  // their leaving.
  static void AddWaits(int direction, ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries);

  // A browser that asked for everything and waits for an answer still being converted
  // is read no more; its leaving (its end of the stream, or a reset) is looked for
  // instead, so that its transaction ends and its conversion stops, queued or running.
  static bool AwaitsConversion(Transaction& t);
  static void NoticeDeparted(ContainerTransactions& transactions);

 private:
  static void CheckTimeouts(int direction, ContainerTransactions& transactions, UpstreamPool* pool);
  static void AfterRead(int direction, Transaction& t, UpstreamPool* pool);
};
