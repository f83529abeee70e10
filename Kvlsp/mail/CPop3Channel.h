#pragma once
// One followed POP3 connection, as a state machine without sockets: client bytes,
// server bytes and the server's end go in; the bytes for the program come out. Each
// client command queues the answer it expects; each answer is cut at its own end. A
// retrieved mail is held until complete, then scanned and rewritten; an asynchronous
// program meanwhile gets the status line and then one byte per server read of a padded
// header line, so that it sees the connection alive. Traffic the channel cannot follow
// (after "+OK" to STLS, unsolicited server bytes, over-long lines) makes it
// transparent: what it holds goes out unscanned, and every later byte passes as it is.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "CMsgChannelT.h"
#include "CPop3Resp.h"

class CPop3Channel : public CMsgChannelT<CPop3Req, CPop3Resp> {
 public:
  // A status line (or any single line of an answer) longer than this is not followed.
  static constexpr size_t kMaxStatusLineBytes = 64 * 1024;
  // Answers held at most; a mail above passes unscanned, without a banner.
  static constexpr size_t kMaxHeldAnswerBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxQueuedAnswers = 10000;
  // The early header line: its text padded with blanks, CR LF making it 78 bytes.
  static constexpr size_t kHeaderLineBytes = 78;

  // Scans a complete "+OK" RETR answer; true with `out` the whole answer to deliver
  // instead (status line, body, "."); false: the answer goes on as received.
  using Rewriter = std::function<bool(std::string_view status, std::string_view statusText, std::string& body,
                                      std::string& out, bool wantHeader)>;
  // Called after each server read that belongs to a retrieved mail.
  using ProgressSink = std::function<void(const CPop3Channel&)>;

  explicit CPop3Channel(Rewriter rewrite = {}, ProgressSink progress = {},
                        size_t maxHeldAnswerBytes = kMaxHeldAnswerBytes);

  void OnClientData(std::string_view bytes);
  // One read from the server. `asynchronous`: the program does not wait inside its
  // receive (taken when a RETR answer starts).
  void OnServerData(std::string_view bytes, bool asynchronous);
  // The server closed: whatever is held goes to the program, unscanned.
  void OnServerEnd();

  // Bytes ready for the program, and taking them.
  size_t Pending() const { return output_.Buffer().Unread(); }
  std::string TakeOutput(size_t max = SIZE_MAX);

  bool IsTransparent() const { return transparent_; }
  size_t QueuedAnswers() const { return answers_.size(); }
  const std::string& UserName() const { return user_; }
  const std::string& ServerName() const { return server_name_; }
  void SetServerName(std::string name) { server_name_ = std::move(name); }
  // Non-zero message sizes of the last multi-line LIST answer, by message number.
  const std::map<uint32_t, uint32_t>& MessageSizes() const { return sizes_; }
  uint32_t MessageNumber() const { return message_; }
  uint64_t TotalExpected() const { return total_; }
  uint64_t BytesReceived() const { return received_; }
  bool IsByteMode() const { return byte_mode_; }

 protected:
  bool OnCommand(const CPop3Req& request) override;

 private:
  void Advance(bool asynchronous);
  void CompleteFront();
  void DeliverEarly(const CPop3Resp& front);
  // The front answer's bytes go out unscanned; what was handed out early is not again.
  std::string AfterEarlyBytes(std::string_view answer);
  void StreamFront();
  void GoTransparent();
  void ResetMail();
  void Emit(std::string_view bytes) { output_.AppendData(bytes); }
  void RebuildSizes(std::string_view list);

  Rewriter rewrite_;
  ProgressSink progress_;
  size_t max_held_;
  std::deque<std::unique_ptr<CPop3Resp>> answers_;
  CStrStream output_;
  CStrStream early_;
  std::map<uint32_t, uint32_t> sizes_;
  // Per mail.
  bool answer_async_ = false;
  bool answer_started_ = false;
  bool status_handed_ = false;
  bool header_prepared_ = false;
  // A front answer over the cap passes as it comes, until its end.
  bool streaming_ = false;
  bool stream_first_ = false;
  std::string stream_tail_;
  bool transparent_ = false;
  std::string user_;
  std::string server_name_;
  uint32_t message_ = 0;
  bool any_retrieved_ = false;
  uint64_t total_ = 0;
  uint64_t received_ = 0;
  bool byte_mode_ = false;
};
