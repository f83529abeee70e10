/*
 * Follows one POP3 session byte by byte. Client lines reach OnCommand through the base class,
 * which queues one expected CPop3Resp per command. Server bytes collect in in_, and Advance cuts
 * the front answer off once it is complete. Answers other than "+OK" to RETR go out as they came.
 * A retrieved body goes through the rewriter and then out as Pieces that TakeOutput drains.
 * Answers above max_held_ are streamed up to their terminator, and anything the channel cannot
 * follow makes it transparent. The public entry points that change state hold lock_.
 */
#include "CPop3Channel.h"

#include <algorithm>
#include <charconv>

#include "MailRewrite.h"

namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

// Leading blanks are skipped and parsing stops at the first non-digit, so "12 3456" gives 12. No
// digits or an overflowing number give 0, which callers read as "no number".
uint32_t DecimalOf(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// Where the answer's terminator ends in `data`, whose bytes follow `tail` (the last
// bytes already passed on), or npos.
size_t FindEnd(std::string_view tail, std::string_view data) {
  // The tail holds at most 4 bytes and the terminator has 5, so any match in this short join must
  // straddle the two. Example: tail "x\r\n." and data "\r\nrest" join to "x\r\n.\r\nre"; the match
  // at 1 gives 1+5-4=2, the offset in data just past the terminator.
  const std::string joint = std::string(tail) + std::string(data.substr(0, kTerminator.size() - 1));
  const size_t p = joint.find(kTerminator);
  if (p != std::string::npos) return p + kTerminator.size() - tail.size();
  // No straddling end, so search data alone; the result points past the terminator.
  const size_t q = data.find(kTerminator);
  return q == std::string_view::npos ? std::string_view::npos : q + kTerminator.size();
}

std::string LastBytes(std::string_view before, std::string_view data, size_t n) {
  // Only the last n bytes of data are joined, so the copy stays small. Example: before "ab", data
  // "cdefgh", n=4: the join is "abefgh", which gives "efgh".
  std::string joint = std::string(before) + std::string(data.substr(data.size() > n ? data.size() - n : 0));
  return joint.substr(joint.size() > n ? joint.size() - n : 0);
}

}  // namespace

// The greeting is cut like any other answer, against a default-built request.
CPop3Channel::CPop3Channel(Rewriter rewrite, ProgressSink progress, size_t maxHeldAnswerBytes)
    : rewrite_(std::move(rewrite)), progress_(std::move(progress)), max_held_(maxHeldAnswerBytes) {
  // The server speaks first.
  answers_.push_back(std::make_unique<CPop3Resp>(CPop3Req()));
}

std::string CPop3Channel::KeepAliveFieldName() { return MailTexts::HeaderName() + "-Wait"; }

// Each command line queues one answer, so kMaxQueuedAnswers bounds answers_. Once transparent,
// client bytes are not parsed at all.
void CPop3Channel::OnClientData(std::string_view bytes) {
  std::lock_guard<std::mutex> l(lock_);
  if (transparent_) return;
  if (!ProcessClientData(bytes)) {
    GoTransparent("a command line of the mail program is too long to follow", true);
  } else if (answers_.size() > kMaxQueuedAnswers) {
    GoTransparent("the mail program sent too many commands without waiting for their answers", true);
  }
}

bool CPop3Channel::OnCommand(const CPop3Req& request) {
  // The USER argument is kept for notices and progress.
  if (request.Is("user")) user_ = request.Argument();
  if (request.Is("retr")) {
    const uint32_t n = DecimalOf(request.Argument());
    // 0 means the argument held no number. A repeated RETR of the same message does not restart
    // its count.
    if (n != 0 && n != message_) {
      message_ = n;
      // In byte mode the count restarts with each mail. Otherwise it accumulates across mails
      // toward total_.
      if (byte_mode_) received_ = 0;
      if (!any_retrieved_) {
        any_retrieved_ = true;
        total_ = 0;
        // Only on the session's first RETR: the sum of the listed sizes from n upward. Example:
        // sizes {1:100, 2:200, 3:300} and RETR 2 give 500.
        for (auto it = sizes_.lower_bound(n); it != sizes_.end(); ++it) total_ += it->second;
        // Nothing listed from n on: byte mode, with a total of 1 so it is not zero.
        if (total_ == 0) {
          byte_mode_ = true;
          total_ = 1;
        }
      }
    }
  }
  // Never refuses a command: every line, known or not, queues an answer in order.
  answers_.push_back(std::make_unique<CPop3Resp>(request));
  return true;
}

void CPop3Channel::OnServerData(std::string_view bytes) {
  std::lock_guard<std::mutex> l(lock_);
  if (transparent_) {
    Emit(std::string(bytes));
    return;
  }
  // The answer at the front when the bytes arrive gets the count, even if these bytes also begin
  // the next answer.
  const bool retrieving = !answers_.empty() && answers_.front()->Request().Is("retr");
  if (retrieving) received_ += bytes.size();
  in_.append(bytes);
  Advance();
  // The sink runs with lock_ held. It must not call KeepAlive, TakeOutput or any other method that
  // takes the non-recursive lock_.
  if (retrieving && progress_) progress_(*this);
}

void CPop3Channel::OnServerEnd() {
  std::lock_guard<std::mutex> l(lock_);
  if (transparent_) return;
  // Both cases pass tellUser false, so the notice sink is not told of a server close.
  const bool cut = !in_.empty() || streaming_;
  GoTransparent(cut ? "the server closed the connection in the middle of an answer" : "the server closed the connection",
                false);
}

bool CPop3Channel::IsHoldingMail() const {
  // status_handed_ is set only by HandStatusLine. ResetMail, called on completion, streaming and
  // transparency, clears it.
  return !transparent_ && !streaming_ && status_handed_ && !answers_.empty();
}

bool CPop3Channel::KeepAlive() {
  std::lock_guard<std::mutex> l(lock_);
  if (!IsHoldingMail()) return false;
  // The status line is already out, so these lines become the mail's first header field. ResetMail
  // clears the counter, so each held mail starts with the field's name line.
  Emit(keep_alive_lines_++ == 0 ? KeepAliveFirstLine() : std::string(kKeepAliveNextLine));
  return true;
}

std::string CPop3Channel::TakeOutput(size_t max) {
  std::lock_guard<std::mutex> l(lock_);
  std::string out;
  // Copies across pieces; out_front_ marks how far into the front piece the copying went. Example:
  // pieces "abc" and "de" with max 4 take "abc", then "d", which leaves out_front_ 1 and pending_
  // 1.
  while (!out_.empty() && out.size() < max) {
    const std::string_view front = out_.front().bytes;
    const size_t n = std::min(front.size() - out_front_, max - out.size());
    out.append(front.substr(out_front_, n));
    out_front_ += n;
    pending_ -= n;
    if (out_front_ == front.size()) {
      out_.pop_front();
      out_front_ = 0;
    }
  }
  return out;
}

void CPop3Channel::TakeOutput(std::deque<Piece>& pieces) {
  std::lock_guard<std::mutex> l(lock_);
  if (out_.empty()) return;
  // The front view is trimmed so the caller gets only unread bytes. The owners move with the
  // views, which keeps their text alive.
  out_.front().bytes.remove_prefix(out_front_);
  out_front_ = 0;
  pending_ = 0;
  for (auto& p : out_) pieces.push_back(std::move(p));
  out_.clear();
}

void CPop3Channel::Emit(std::string bytes) {
  if (bytes.empty()) return;
  // The shared owner keeps the text alive for as long as any Piece views it.
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  Emit(Piece{owner, *owner});
}

void CPop3Channel::Emit(Piece piece) {
  if (piece.bytes.empty()) return;
  pending_ += piece.bytes.size();
  out_.push_back(std::move(piece));
}

void CPop3Channel::Tell(kv::MailNoticeKind kind, const std::string& what) {
  if (notice_) notice_(MailReport{kind, what});
}

void CPop3Channel::Advance() {
  // Each pass completes, streams or hands out part of the front answer, or waits for more bytes.
  // Several answers in one read are handled in one call.
  while (!transparent_) {
    if (answers_.empty()) {
      // Bytes nobody asked for: the channel cannot tell what they belong to.
      if (!in_.empty()) GoTransparent("the server sent bytes that answer no command the channel knows", true);
      return;
    }
    if (in_.empty()) return;
    CPop3Resp& front = *answers_.front();
    // A streamed answer is never parsed: only its terminator is looked for.
    if (streaming_) {
      StreamFront();
      if (streaming_) return;
      continue;
    }
    // A complete answer at the start of in_; CompleteFront takes its Length() bytes.
    if (front.ReadFrom(in_)) {
      CompleteFront();
      continue;
    }
    if (!front.HasStatusLine()) {
      if (in_.size() > kMaxStatusLineBytes) GoTransparent("a line of the server is too long to follow", true);
      return;
    }
    // The cap applies to every answer, not only RETR; a notice is given only for a retrieval.
    if (in_.size() > max_held_) {
      // Too big to hold: what came so far goes out now, the rest as it comes.
      StartStreaming(front);
      continue;
    }
    // Only once per mail, and only for "+OK" to RETR.
    if (IsRetrieving(front) && !status_handed_) HandStatusLine(front);
    return;
  }
}

void CPop3Channel::HandStatusLine(const CPop3Resp& front) {
  // The + 2 covers the status line's CR LF.
  Emit(in_.substr(0, front.StatusLineLength() + 2));
  status_handed_ = true;
  // The whole mail will be held (or up to the cap): room for it at once, rather than
  // copy after copy. Its size: as the status line says, else as LIST said. Dot-stuffing
  // and the final line may add a little.
  uint64_t announced = front.AnnouncedOctets();
  if (announced == 0) {
    const auto listed = sizes_.find(DecimalOf(front.Request().Argument()));
    if (listed != sizes_.end()) announced = listed->second;
  }
  announced = std::min<uint64_t>(announced, max_held_);
  // Example: 1,000,000 announced octets reserve 1,000,000 + 15,625 + 65,536 bytes.
  if (announced > in_.size()) in_.reserve(static_cast<size_t>(announced + announced / 64) + 64 * 1024);
}

void CPop3Channel::StartStreaming(const CPop3Resp& front) {
  if (IsRetrieving(front)) {
    // At 1 MiB and above the cap is shown in whole MiB, with integer division.
    const std::string cap = max_held_ >= (1u << 20) ? std::to_string(max_held_ >> 20) + " MB"
                                                    : std::to_string(max_held_) + " bytes";
    Tell(kv::MailNoticeKind::kNotChecked, "a mail larger than " + cap + " is passed on as it comes");
  }
  std::string held = std::move(in_);
  in_.clear();
  // The last 4 bytes let StreamFront find a terminator split across reads.
  stream_tail_ = LastBytes({}, held, kTerminator.size() - 1);
  // What was handed out already is not again.
  if (status_handed_) held.erase(0, front.StatusLineLength() + 2);
  Emit(std::move(held));
  streaming_ = true;
  // Clears status_handed_, so IsHoldingMail turns false and keep-alive lines stop.
  ResetMail();
}

void CPop3Channel::StreamFront() {
  // Found: bytes up to the end go out, and the rest stays in in_ for the next answer.
  const size_t end = FindEnd(stream_tail_, in_);
  if (end == std::string::npos) {
    // The tail must be taken before in_ is moved out.
    stream_tail_ = LastBytes(stream_tail_, in_, kTerminator.size() - 1);
    Emit(std::move(in_));
    in_.clear();
    return;
  }
  Emit(in_.substr(0, end));
  in_.erase(0, end);
  answers_.pop_front();
  streaming_ = false;
  stream_tail_.clear();
}

void CPop3Channel::CompleteFront() {
  std::unique_ptr<CPop3Resp> resp = std::move(answers_.front());
  answers_.pop_front();
  const size_t length = resp->Length();
  // The answer's bytes move out of the input; what follows them stays.
  std::string answer;
  // When in_ holds just this answer, it is moved without a copy.
  if (length == in_.size()) {
    answer = std::move(in_);
    in_.clear();
  } else {
    std::string rest = in_.substr(length);
    in_.resize(length);
    answer = std::move(in_);
    in_ = std::move(rest);
  }
  const CPop3Req& req = resp->Request();
  // Each multi-line LIST replaces every known size.
  if (req.Is("list") && resp->IsMultiLine()) RebuildSizes(resp->Body(answer));
  if (!IsRetrieving(*resp)) {
    Emit(std::move(answer));
    // Later bytes are TLS and cannot be followed. The notice goes out as kOverTls rather than
    // kNotChecked, since tellUser is false.
    if (req.Is("stls") && resp->IsOk()) {
      GoTransparent("the session went over TLS (STLS)", false);
      Tell(kv::MailNoticeKind::kOverTls, "the session went over TLS (STLS)");
    }
    return;
  }
  std::string status = answer.substr(0, resp->StatusLineLength() + 2);
  // What ends the answer, as it came ("\r\n.\r\n", or ".\r\n" after an empty body).
  std::string end = answer.substr(resp->BodyStart() + resp->BodyLength());
  answer.erase(0, resp->BodyStart());
  answer.resize(resp->BodyLength());
  std::string& body = answer;
  std::vector<Piece> rewritten;
  std::vector<MailReport> reports;
  bool changed = false;
  if (rewrite_ && !body.empty()) {
    try {
      changed = rewrite_(body, rewritten, reports);
    } catch (...) {
      // The rewriter leaves the body as received when it fails.
      changed = false;
    }
  }
  for (const auto& r : reports) Tell(r.kind, r.what);
  // HandStatusLine may have sent it already.
  if (!status_handed_) Emit(std::move(status));
  if (changed) {
    for (auto& p : rewritten) Emit(std::move(p));
    // The rewritten pieces lack their final line break, so kTerminator supplies both it and the
    // "." line.
    Emit(std::string(kTerminator));
  } else {
    Emit(std::move(body));
    Emit(std::move(end));
  }
  ResetMail();
}

void CPop3Channel::GoTransparent(const std::string& reason, bool tellUser) {
  // While streaming, in_ holds only bytes after those already emitted, so nothing is trimmed.
  if (!in_.empty() && !answers_.empty()) {
    const CPop3Resp& front = *answers_.front();
    // What was handed out already is not again.
    if (status_handed_ && !streaming_ && front.HasStatusLine()) in_.erase(0, front.StatusLineLength() + 2);
  }
  Emit(std::move(in_));
  in_.clear();
  ResetMail();
  answers_.clear();
  streaming_ = false;
  transparent_ = true;
  if (tellUser) Tell(kv::MailNoticeKind::kNotChecked, reason);
}

void CPop3Channel::ResetMail() {
  status_handed_ = false;
  keep_alive_lines_ = 0;
}

void CPop3Channel::RebuildSizes(std::string_view list) {
  sizes_.clear();
  size_t at = 0;
  while (at < list.size()) {
    // Lines split at CR or at LF. The empty piece between them has no blank and is skipped, as is
    // any line without a number pair. Example: "1 120" sets sizes_[1] = 120, a zero size is
    // dropped, and a repeated number keeps the last size.
    size_t brk = list.find_first_of("\r\n", at);
    if (brk == std::string_view::npos) brk = list.size();
    const std::string_view line = list.substr(at, brk - at);
    at = brk + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const uint32_t n = DecimalOf(line.substr(0, blank));
    const uint32_t size = DecimalOf(line.substr(blank + 1));
    if (n != 0 && size != 0) sizes_[n] = size;
  }
}
