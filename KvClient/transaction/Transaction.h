#pragma once
// A browser request and its answer: the request message and, once the server side
// exists, the response message. The transaction owns both messages (nothing else
// holds them) and carries everything the filters decide about the request: its route,
// its connection mode, its place in a multi-stream download, its reference page and
// its timing record.
//
// The message state machine lives here: UpdateState advances a received message as
// its bytes arrive, by the header and the body-length rules (Content-Length, chunked
// with the accelerator's last-chunk sizes, close-delimited, bodiless answers).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transaction/DesignSocketPool.h"
#include "transaction/DesignTransaction.h"
#include "transaction/Msg.h"
#include "transaction/ReferencePage.h"
#include "transaction/TimeData.h"

class HttpHeaderReq;
class HttpHeaderResp;
class SliceStreamed;
class SliceZero;
class SocketPipeline;

// Routes of a request.
inline constexpr int kRouteOrigin = 1;
inline constexpr int kRouteAccelerator = 2;
inline constexpr int kRouteSecondUpstream = 3;
inline constexpr int kRouteReported = 4;

// The destination that the layered provider reported in the request ("DestIP",
// "DestPort", "SrcExe").
struct ReportedDestination {
  uint32_t address = 0;  // IPv4, network order; 0 when none
  int port = 0;
  std::string program;
};

class Transaction : public DesignTransaction {
 public:
  // Stream kinds of a multi-stream download.
  static constexpr int kStreamPlain = 0;
  static constexpr int kStreamMain = 1;
  static constexpr int kStreamDependent = 2;

  // Limits of the finish and keep-waiting tests.
  static constexpr uint64_t kBrowserIdleMs = 1000;
  static constexpr uint64_t kBrowserGiveUpMs = 120000;
  static constexpr uint64_t kMainStreamWaitMs = 180000;
  static constexpr uint64_t kBrowserBacklogBytes = 20480;

  // Body-length knowledge (TestBodyLength).
  static constexpr int kBodyIncomplete = -1;
  static constexpr int kBodyUntilClose = 0;
  static constexpr int kBodyComplete = 1;

  // A transaction for a browser connection that was just accepted: the request
  // message takes the socket (and frees it unless a pool takes it) and is reading
  // (state 1). Without a socket the request message starts in state 0.
  explicit Transaction(SocketPipeline* browser_socket = nullptr);
  // A dependent range request of a multi-stream download: a copy of the main's
  // request header without its "Range", asking for first..last, on a placeholder
  // browser connection; it takes the main's route and connection decisions.
  static std::unique_ptr<Transaction> MakeDependent(const Transaction& main, uint32_t first, uint32_t last);
  // Releases what cleanup did not (a browser connection is closed, a server
  // connection is left to its pool).
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool IsActive(int direction) override;
  bool HasPendingData(int direction) override;
  DesignSlice** StageSlot(int direction, int n) override;

  Msg* req() const { return req_.get(); }
  Msg* resp() const { return resp_.get(); }
  Msg* msg(int direction) const { return direction == kDirectionRequest ? req_.get() : resp_.get(); }
  // The headers, when they are there and of their kind.
  HttpHeaderReq* ReqHeader() const;
  HttpHeaderResp* RespHeader() const;
  const std::string& id() const { return id_; }
  uint32_t serial() const { return serial_; }

  // The response message on a server connection (the pool keeps the connection);
  // made on the first call, later calls only change its connection.
  Msg& AttachServerSocket(SocketPipeline* server_socket);
  SocketPipeline* ServerSocket() const;
  // Puts a generated answer in place of the response (the request is answered here).
  void SetGeneratedResponse(std::unique_ptr<Msg> response);

  // Advances the message of the direction after new bytes arrived or its socket
  // changed. hzip: header frames are on (configuration key Hzip); they are decoded
  // only on a response from the accelerator server.
  void UpdateState(int direction, int hzip = 0);
  // kBodyIncomplete, kBodyUntilClose (the body ends when the connection closes) or
  // kBodyComplete, for the message of the direction and its receive slice.
  int TestBodyLength(int direction, SliceZero& slice);
  // The response came from the accelerator server: its route and its "PS-Sizes".
  bool IsAcceleratedResponse() const;

  // The filters of the direction have run over its message: once the header is
  // complete, the message is past its first pass (the engine calls this after each
  // run of a chain).
  void FiltersRan(int direction);

  // True when the transaction can be erased. now: tick in ms (without it, the clock
  // is read only when the answer depends on it).
  bool mayFinish(uint64_t now);
  bool mayFinish();
  // Whether the browser side may still wait for a send that would block: flag 1 asks
  // for a multi-stream main; waited_ms since the first would-block; pending_bytes
  // still to send.
  bool KeepWaiting(int flag, uint64_t waited_ms, uint64_t pending_bytes) const;
  // Hands the browser connection to the browser pool (hard) and the server connection
  // to the server pool (kept only after a complete response without closeDownSocket),
  // then deletes both messages and the reference page. Without a pool, the message's
  // own connection is closed here and a pool's is only let go.
  void cleanup(DesignSocketPool* browser_pool = nullptr, DesignSocketPool* server_pool = nullptr);
  // Hands the server connection over now, as cleanup does: an answer that has all
  // arrived and waits for its conversion needs it no more.
  void ReleaseServerSocket(DesignSocketPool* server_pool);
  // Looks the request URL, else its "Referer", up in the hands-off list; on a hit keeps
  // the value and drops the request's validators so that the server answers in full.
  void CheckHandsOff();
  // "(Tr1) 'host' url", or "(Tr1) (null)" without a request header; for log lines.
  const char* Describe() const;

  // What the filters decide (routing, connection mode, load).
  int route = kRouteOrigin;
  bool closeDownSocket = false;
  ReportedDestination reportedDestination;
  // The request came through the online service's connection.
  bool onlineService = false;
  int fullQuality = 0;
  bool hasBody = false;
  bool isGetOrHead = true;
  bool parentalRoute = false;
  bool mayShare = false;
  double weight = 1.0;
  // 0 none, 1 and 2 suspected advertisement (told to the accelerator server).
  int adAction = 0;
  // Value from the hands-off list (0 none).
  uint32_t handsOff = 0;
  // Request bytes sent to the server on the current connection, and the tick when the
  // whole request had gone (0 while it is still being sent): the server's time-out
  // counts them as progress and waits for the answer from then on.
  uint64_t requestBytesSent = 0;
  uint64_t requestSentAt = 0;

  // Server connection choice: a connect to this address failed once (0 none); the
  // next connection must be a new one (a reused one died under the request).
  uint32_t failedAddress = 0;
  bool newConnectionOnly = false;

  // Why the server side gave no answer, for the error page the browser gets instead.
  enum UpstreamFailure {
    kNoFailure = 0, kUnresolved, kConnectFailed, kNoAnswer, kTimedOut, kSelfLoop,
    // The host name resolved only to loopback or unspecified addresses.
    kLoopbackRefused
  };
  int upstreamFailure = kNoFailure;
  // Bytes of the response have gone to the browser.
  bool answerStarted = false;
  // The answer's body is being converted off the engine thread: while the browser stays
  // connected, the transaction waits for it however long the browser has been idle.
  bool converting = false;
  // Nothing of the answer goes to the browser yet: its body is converted whole, and the
  // proxy may still have to answer with an error page instead.
  bool answerHeld = false;

  // Multi-stream downloads.
  int streamKind = kStreamPlain;
  // Shared by a main and its dependents (0 none).
  uint32_t streamGroup = 0;
  uint32_t rangeFirst = 0;
  uint32_t rangeLast = 0;
  // Bytes to drop from the start of a dependent's answer.
  uint32_t discardBytes = 0;
  bool browserRequestedRange = false;
  // A dependent's view of its main's merged output (the main's response owns it).
  SliceStreamed* mainSlice = nullptr;
  bool streamDone = false;

  // The request may name a reference page to the accelerator server (FilterGenerator
  // decides); the page is made only once the request's route is the accelerator.
  bool referenceWanted = false;
  std::unique_ptr<ReferencePage> referencePage;
  uint64_t startTime = 0;
  TimeData timing;

 private:
  bool MayFinishAt(std::optional<uint64_t> now);

  // Expected body length of the direction's message: a byte count, or one of these.
  static constexpr int64_t kLengthUnknown = -1;
  static constexpr int64_t kLengthNeedMore = -2;
  static constexpr int64_t kLengthBad = -3;
  int64_t ExpectedBodyLength(int direction, SliceZero& slice);
  void DropBytesAfterRequest(Msg& m, SliceZero& slice);
  void SetState(Msg& m, int state);

  std::unique_ptr<Msg> req_;
  std::unique_ptr<Msg> resp_;
  std::string id_;
  uint32_t serial_ = 0;
  bool cleaned_up_ = false;
  int interim_responses_ = 0;  // interim answers skipped before the final response
};
