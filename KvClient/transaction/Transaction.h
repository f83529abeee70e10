#pragma once
// A browser request and its answer: the request message and, once the server side
// exists, the response message, each with the 21 stage slots of its body.
//
// This is the least the engine's loop needs: the message states, the stage slots,
// activity and pending data per direction, the finish test and the clean-up.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpHeader.h"
#include "transaction/DesignSlice.h"

class SocketPipeline;

inline constexpr int kStageCount = 21;
inline constexpr int kDirectionRequest = 1;
inline constexpr int kDirectionResponse = 2;

class DesignMsg {
 public:
  virtual DesignSlice** StageSlot(int n) = 0;
  virtual ~DesignMsg() = default;
};

class Msg : public DesignMsg {
 public:
  // States: 0 or 1 header not yet complete, 2 body in progress, 3 complete, 4 failed,
  // 5 ended without a confirmed end of body.
  Msg();
  ~Msg() override;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  DesignSlice** StageSlot(int n) override;

  const std::string& id() const { return id_; }
  int state = 0;
  bool header_pending = true;
  std::unique_ptr<HttpHeader> header;
  // The connection that receives or sends this message; owned by the message until
  // the connection pools take connections over.
  SocketPipeline* socket = nullptr;

 private:
  std::array<DesignSlice*, kStageCount> stages_{};
  std::string id_;
};

class DesignTransaction {
 public:
  virtual bool IsActive(int direction) = 0;
  virtual bool HasPendingData(int direction) = 0;
  virtual DesignSlice** StageSlot(int direction, int n) = 0;
  virtual ~DesignTransaction() = default;
};

class Transaction : public DesignTransaction {
 public:
  // A transaction for a browser connection that was just accepted: its request
  // message takes the socket and starts reading (state 1).
  explicit Transaction(SocketPipeline* browser_socket);
  // Copies share the messages (the list holds transactions by value).
  Transaction(const Transaction&) = default;
  Transaction& operator=(const Transaction&) = default;

  bool IsActive(int direction) override;
  bool HasPendingData(int direction) override;
  DesignSlice** StageSlot(int direction, int n) override;

  Msg* req() const { return req_; }
  Msg* resp() const { return resp_; }
  Msg* msg(int direction) const { return direction == kDirectionRequest ? req_ : resp_; }
  const std::string& id() const { return id_; }

  // True when the transaction can be erased.
  bool mayFinish();
  // Releases the sockets and deletes both messages.
  void cleanup();
  // "(Tr1) 'host' url" for log lines.
  const char* Describe() const;

 private:
  Msg* req_ = nullptr;
  Msg* resp_ = nullptr;
  std::string id_;
  uint32_t serial_ = 0;
};
