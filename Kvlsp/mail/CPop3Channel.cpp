#include "CPop3Channel.h"

#include <charconv>

#include "MailRewrite.h"

namespace {

uint32_t DecimalOf(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() ? v : 0;
}

}  // namespace

CPop3Channel::CPop3Channel(Rewriter rewrite, ProgressSink progress, size_t maxHeldAnswerBytes)
    : rewrite_(std::move(rewrite)), progress_(std::move(progress)), max_held_(maxHeldAnswerBytes) {
  // The server speaks first.
  answers_.push_back(std::make_unique<CPop3Resp>(CPop3Req()));
}

void CPop3Channel::OnClientData(std::string_view bytes) {
  std::lock_guard<std::mutex> l(lock_);
  if (transparent_) return;
  if (!ProcessClientData(bytes) || answers_.size() > kMaxQueuedAnswers) GoTransparent();
}

bool CPop3Channel::OnCommand(const CPop3Req& request) {
  if (request.Is("user")) user_ = request.Argument();
  if (request.Is("retr")) {
    const uint32_t n = DecimalOf(request.Argument());
    if (n != 0 && n != message_) {
      message_ = n;
      if (byte_mode_) received_ = 0;
      if (!any_retrieved_) {
        any_retrieved_ = true;
        total_ = 0;
        for (auto it = sizes_.lower_bound(n); it != sizes_.end(); ++it) total_ += it->second;
        if (total_ == 0) {
          byte_mode_ = true;
          total_ = 1;
        }
      }
    }
  }
  answers_.push_back(std::make_unique<CPop3Resp>(request));
  return true;
}

void CPop3Channel::OnServerData(std::string_view bytes, bool asynchronous) {
  std::lock_guard<std::mutex> l(lock_);
  if (transparent_) {
    Emit(bytes);
    return;
  }
  const bool retrieving = !answers_.empty() && answers_.front()->Request().Is("retr");
  if (retrieving) received_ += bytes.size();
  server_.AppendData(bytes);
  Advance(asynchronous);
  if (retrieving && progress_) progress_(*this);
}

void CPop3Channel::OnServerEnd() {
  std::lock_guard<std::mutex> l(lock_);
  if (!transparent_) GoTransparent();
}

std::string CPop3Channel::TakeOutput(size_t max) {
  std::lock_guard<std::mutex> l(lock_);
  std::string out;
  output_.Buffer().ReadBytes(max, out);
  output_.Buffer().Discard();
  return out;
}

void CPop3Channel::Advance(bool asynchronous) {
  bool early_done = false;
  while (!transparent_) {
    if (answers_.empty()) {
      // Bytes nobody asked for: the channel cannot tell what they belong to.
      if (server_.Buffer().Unread() > 0) GoTransparent();
      return;
    }
    if (server_.Buffer().Unread() == 0) return;
    CPop3Resp& front = *answers_.front();
    if (!answer_started_) {
      answer_started_ = true;
      answer_async_ = asynchronous;
    }
    if (streaming_) {
      StreamFront();
      if (streaming_) return;
      continue;
    }
    if (front.ReadFrom(server_)) {
      CompleteFront();
      continue;
    }
    if (!front.HasStatusLine()) {
      if (server_.Buffer().Unread() > kMaxStatusLineBytes) GoTransparent();
      return;
    }
    if (server_.Buffer().Unread() > max_held_) {
      // Too big to hold: what came so far goes out now, the rest as it comes.
      streaming_ = true;
      stream_first_ = true;
      stream_tail_.clear();
      continue;
    }
    if (front.Request().Is("retr") && answer_async_ && !early_done) {
      DeliverEarly(front);
      early_done = true;
    }
    return;
  }
}

void CPop3Channel::StreamFront() {
  std::string data;
  server_.Buffer().ReadAll(data);
  server_.Buffer().Discard();
  const std::string hay = stream_tail_ + data;
  const size_t found = hay.find("\r\n.\r\n");
  const size_t take = found == std::string::npos ? data.size() : found + 5 - stream_tail_.size();
  std::string chunk = data.substr(0, take);
  if (stream_first_) {
    chunk = AfterEarlyBytes(chunk);
    ResetMail();
    stream_first_ = false;
  }
  Emit(chunk);
  server_.AppendData(std::string_view(data).substr(take));
  if (found == std::string::npos) {
    stream_tail_ = hay.substr(hay.size() > 4 ? hay.size() - 4 : 0);
    return;
  }
  answers_.pop_front();
  streaming_ = false;
  answer_started_ = false;
}

void CPop3Channel::CompleteFront() {
  std::unique_ptr<CPop3Resp> resp = std::move(answers_.front());
  answers_.pop_front();
  answer_started_ = false;
  const size_t end = server_.SavePosition();
  const std::string raw = server_.Buffer().Data().substr(end - resp->Length(), resp->Length());
  server_.Buffer().Discard();
  const CPop3Req& req = resp->Request();
  if (req.Is("list") && resp->IsMultiLine()) RebuildSizes(resp->Body());
  if (req.Is("retr") && resp->IsOk()) {
    std::string body = resp->Body();
    std::string rewritten;
    bool changed = false;
    if (rewrite_) {
      try {
        changed = rewrite_(resp->Status(), resp->StatusText(), body, rewritten, !header_prepared_);
      } catch (...) {
        changed = false;
      }
    }
    Emit(AfterEarlyBytes(changed ? rewritten : raw));
    ResetMail();
    return;
  }
  Emit(raw);
  if (req.Is("stls") && resp->IsOk()) GoTransparent();
}

void CPop3Channel::DeliverEarly(const CPop3Resp& front) {
  if (!status_handed_) {
    std::string line;
    server_.Buffer().CopyBytes(server_.Buffer().Position(), front.StatusLineLength() + 2, line);
    Emit(line);
    status_handed_ = true;
    return;
  }
  if (!header_prepared_) {
    early_.SetData(MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue);
    early_.SetPadding(' ', kHeaderLineBytes, "\r\n");
    header_prepared_ = true;
  }
  std::string byte;
  early_.ReadPadded(1, byte);
  Emit(byte);
}

std::string CPop3Channel::AfterEarlyBytes(std::string_view answer) {
  std::string out;
  if (header_prepared_) early_.ReadRestSkippingFill(out);
  if (status_handed_) {
    const size_t e = answer.find("\r\n");
    answer = e == std::string_view::npos ? std::string_view() : answer.substr(e + 2);
  }
  out.append(answer);
  return out;
}

void CPop3Channel::GoTransparent() {
  std::string held;
  server_.Buffer().ReadAll(held);
  server_.Buffer().Discard();
  Emit(AfterEarlyBytes(held));
  ResetMail();
  answers_.clear();
  streaming_ = false;
  transparent_ = true;
}

void CPop3Channel::ResetMail() {
  status_handed_ = false;
  header_prepared_ = false;
}

void CPop3Channel::RebuildSizes(std::string_view list) {
  sizes_.clear();
  size_t at = 0;
  while (at < list.size()) {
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
