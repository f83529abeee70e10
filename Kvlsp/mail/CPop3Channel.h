#pragma once
// One followed POP3 connection, as a state machine without sockets or clocks: client
// bytes, server bytes and the server's end go in; the bytes for the program come out.
// Each client command queues the answer it expects; each answer is cut at its own end.
// A retrieved mail is held until complete, then scanned and rewritten; while it is
// held, the program has its status line, and KeepAlive (called by the owner of the
// clock) gives it one more line of a header field of the product's own, so that a mail
// on a slow line keeps the program receiving though nothing of the mail has been
// scanned yet. Each call gives a whole line: mail programs time out a line, not a byte. Traffic the channel cannot follow (after "+OK" to STLS, bytes that
// answer no command, over-long lines) makes it transparent: what it holds goes out
// unscanned, every later byte passes as it is, and the notice sink is told why; so is it
// of a mail too big to hold, and of what the rewriter reports of a mail.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CMsgChannelT.h"
#include "CPop3Resp.h"
#include "common/MailNoticeQueue.h"

class CPop3Channel : public CMsgChannelT<CPop3Req, CPop3Resp> {
 public:
  // A status line (or any single line of an answer) longer than this is not followed.
  static constexpr size_t kMaxStatusLineBytes = 64 * 1024;
  // Answers held at most; a mail above passes unscanned, without a banner, as it comes.
  static constexpr size_t kMaxHeldAnswerBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxQueuedAnswers = 10000;

  // A piece of the bytes for the program: a view of text that `owner` keeps alive.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };
  // What the user should know of a mail or of the session: what was removed from a mail
  // (kVirusRemoved: the names), or why a mail or the rest of the session is not checked.
  struct MailReport {
    kv::MailNoticeKind kind;
    std::string what;
  };
  // Scans the body of a complete "+OK" RETR answer: the bytes after its status line,
  // dot-stuffed, without the final "." line, moved in. True: `pieces` hold the mail to
  // deliver instead (dot-stuffed, without its final line break). False: `body` holds the
  // bytes as received. `reports` gets what the user should know of this mail.
  using Rewriter =
      std::function<bool(std::string& body, std::vector<Piece>& pieces, std::vector<MailReport>& reports)>;
  // Called after each server read that belongs to a retrieved mail.
  using ProgressSink = std::function<void(const CPop3Channel&)>;
  // Told what the user should know: of each mail the rewriter reports on, of each mail
  // over the cap, and once when the channel stops following the session (it went over
  // TLS, or it cannot be followed).
  using NoticeSink = std::function<void(const MailReport& report)>;

  explicit CPop3Channel(Rewriter rewrite = {}, ProgressSink progress = {},
                        size_t maxHeldAnswerBytes = kMaxHeldAnswerBytes);

  void SetNoticeSink(NoticeSink sink) { notice_ = std::move(sink); }
  // The keep-alive field: its name (the scanner's header name and "-Wait"), its first
  // line ("<name>: .") and each line after it ("\t.", folded into the same field). It
  // never says that the mail was scanned.
  static std::string KeepAliveFieldName();
  static std::string KeepAliveFirstLine() { return KeepAliveFieldName() + ": .\r\n"; }
  static constexpr std::string_view kKeepAliveNextLine = "\t.\r\n";

  void OnClientData(std::string_view bytes);
  void OnServerData(std::string_view bytes);
  // The server closed: whatever is held goes to the program, unscanned.
  void OnServerEnd();

  // A retrieved mail is being held for its scan and its status line is out.
  bool IsHoldingMail() const;
  // Gives the program one more line of the keep-alive field; false when no mail is held.
  bool KeepAlive();

  // Bytes ready for the program, and taking them.
  size_t Pending() const { return pending_; }
  std::string TakeOutput(size_t max = SIZE_MAX);
  // Moves every ready piece to the end of `pieces`.
  void TakeOutput(std::deque<Piece>& pieces);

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
  void Advance();
  bool IsRetrieving(const CPop3Resp& front) const { return front.Request().Is("retr") && front.IsOk(); }
  void CompleteFront();
  void HandStatusLine(const CPop3Resp& front);
  void StartStreaming(const CPop3Resp& front);
  void StreamFront();
  void GoTransparent(const std::string& reason, bool tellUser);
  void ResetMail();
  void Emit(std::string bytes);
  void Emit(Piece piece);
  void Tell(kv::MailNoticeKind kind, const std::string& what);
  void RebuildSizes(std::string_view list);

  Rewriter rewrite_;
  ProgressSink progress_;
  NoticeSink notice_;
  size_t max_held_;
  std::deque<std::unique_ptr<CPop3Resp>> answers_;
  // Server bytes from the front answer's first on.
  std::string in_;
  // Ready for the program: pieces in order, the first one read up to out_front_.
  std::deque<Piece> out_;
  size_t out_front_ = 0;
  size_t pending_ = 0;
  std::map<uint32_t, uint32_t> sizes_;
  // Per mail.
  bool status_handed_ = false;
  size_t keep_alive_lines_ = 0;
  // A front answer over the cap passes as it comes, until its end.
  bool streaming_ = false;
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
