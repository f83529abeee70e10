/*
 * Finds where a header ends in a receive buffer, checks its bytes, and parses it into a request or
 * response object. A header can arrive either as plain text or, on the accelerator route, as a
 * compressed frame that is inflated first. FindHeader drives both paths and hands the header text
 * to ParseHeader. ParseHeader returns either a parsed header or an empty one marked with the major
 * error level. Only a valid header sets its header length and is written to the log.
 */
#include "http/FindHeader.h"

#include <vector>

#include "system/Log.h"

// Both terminators are searched for, and the earlier end wins. In "A\n\nB\n\r\n" the first gives 3
// and the second 8, so the result is 3. A CRLF header ending "\r\n\r\n" matches "\n\r\n" one byte
// in, so the end lands just past it.
size_t FindHeaderEnd(std::string_view text) {
  size_t crlf = text.find("\n\r\n");
  size_t lf = text.find("\n\n");
  size_t a = crlf == std::string_view::npos ? std::string_view::npos : crlf + 3;
  size_t b = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
  return std::min(a, b);
}

// Bytes of 0x80 and above are deliberately not rejected.
bool IsPlainHeaderText(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

namespace {

// Any direction other than 1 builds a response header.
std::unique_ptr<HttpHeader> MakeHeader(int direction) {
  if (direction == 1) return std::make_unique<HttpHeaderReq>();
  return std::make_unique<HttpHeaderResp>();
}

// The flagged header is returned unparsed, so it holds no fields or text.
std::unique_ptr<HttpHeader> Flagged(int direction) {
  auto h = MakeHeader(direction);
  h->SetErrorLevel(HTTP_MAJOR_ERROR);
  return h;
}

// Parses a complete header text; returns the header (flagged when it failed).
std::unique_ptr<HttpHeader> ParseHeader(int direction, std::string_view text) {
  // Log text is masked and capped at 200 bytes for a bad start line and at 1000 for bad fields, so
  // long or secret values stay out of the log.
  Log& log = Log::Get();
  if (!IsPlainHeaderText(text)) {
    log.Print(68, "FindHeader(%d..): bad header of size %d (non ASCII) \n", direction, static_cast<int>(text.size()));
    return Flagged(direction);
  }
  auto h = MakeHeader(direction);
  switch (h->ParseText(text)) {
    case HttpHeader::ParseResult::kOk:
      return h;
    case HttpHeader::ParseResult::kBadStartLine: {
      std::string masked = MaskSecretFields(text.substr(0, std::min<size_t>(text.size(), 200)));
      log.Print(68, "FindHeader(%d..): bad start line: '%.200s'\n", direction, masked.c_str());
      break;
    }
    case HttpHeader::ParseResult::kBadFields: {
      std::string masked = MaskSecretFields(text.substr(0, std::min<size_t>(text.size(), 1000)));
      log.Print(68, "FindHeader(%d..): bad fields: '%.1000s'\n", direction, masked.c_str());
      break;
    }
  }
  return Flagged(direction);
}

// Writes the parsed fields at log level 69 between the two marker lines.
void Finish(HttpHeader& h) { h.DumpFields(69, "FindHeader() ------[\n", "]--------\n"); }

}  // namespace

bool FindHeader(int direction, ByteBuffer& buffer, std::unique_ptr<HttpHeader>& out, const HeaderFrameOptions& frames) {
  Log& log = Log::Get();
  // Callers must pass an empty out; reset keeps the result defined even if they do not.
  log.Assume(out == nullptr, "HttpHeader", __LINE__);
  out.reset();
  const size_t kMax = HttpHeader::kMaxHeaderBytes;

  // Header frames are tried only for responses from the accelerator with compression and an
  // inflater. A result of -1 (the buffer does not start a frame) falls through to the plain-text
  // path below.
  if (direction == 2 && frames.hzip >= 1 && frames.codec && frames.accelerator_route) {
    int frame = HeaderFrameLength(buffer.Data(), buffer.Size());
    if (frame == 0) {
      // An incomplete frame is waited for until the buffer holds the maximum header size.
      if (buffer.Size() < kMax) return false;
      log.Print(68, "FindHeader(%d..): hzip, max length exceeded, no header arrived\n", direction);
      out = Flagged(direction);
      return true;
    }
    if (frame > 0) {
      std::vector<uint8_t> work(kMax);
      int n = ReadHeaderFrame(buffer.Data(), buffer.Size(), work.data(), work.size(), *frames.codec);
      // The frame is consumed before its text is parsed, so its bytes are gone even when the
      // header turns out flagged. The stream has already inflated them and cannot read them again.
      buffer.Consume(static_cast<uint32_t>(frame));
      log.Print(68, "FindHeader(%d..): hzip OK; check_res=%d\n", direction, n);
      std::string_view text(reinterpret_cast<const char*>(work.data()), static_cast<size_t>(n > 0 ? n : 0));
      size_t end = FindHeaderEnd(text);
      if (n <= 0 || end == std::string_view::npos) {
        log.Print(68, "FindHeader(%d..): hzip, no header in the frame\n", direction);
        out = Flagged(direction);
        return true;
      }
      // An inflated frame is expected to hold exactly one header and nothing after it.
      log.Assume(end == text.size(), "HttpHeader", __LINE__);
      out = ParseHeader(direction, text.substr(0, end));
      if (out->IsValid()) {
        // The header length is the frame's wire length, not the inflated text's length, so the
        // caller's byte accounting matches the buffer.
        out->SetHeaderLength(static_cast<uint32_t>(frame));
        Finish(*out);
      }
      return true;
    }
  }

  std::string_view view = buffer.View();
  // The search never looks past the maximum header size, even when more bytes are buffered.
  std::string_view window = view.substr(0, std::min(view.size(), kMax));
  size_t end = FindHeaderEnd(window);
  if (end == std::string_view::npos) {
    // Control bytes fail at once instead of waiting for a terminator that may never come.
    if (!IsPlainHeaderText(window)) {
      log.Print(68, "FindHeader(%d..): bad header of size %d (non ASCII) \n", direction,
                static_cast<int>(view.size()));
      out = Flagged(direction);
      return true;
    }
    if (view.size() < kMax) return false;
    log.Print(68, "FindHeader(%d..): max length exceeded, no header arrived\n", direction);
    out = Flagged(direction);
    return true;
  }
  out = ParseHeader(direction, window.substr(0, end));
  if (out->IsValid()) {
    out->SetHeaderLength(static_cast<uint32_t>(end));
    // Only a valid header is consumed; a flagged one leaves its bytes for the caller.
    buffer.Consume(static_cast<uint32_t>(end));
    Finish(*out);
  }
  return true;
}
