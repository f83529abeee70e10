/*
 * Feed runs a byte-at-a-time state machine over the phases, except for chunk data, which it skips
 * in whole runs. A finished size line goes to EndSizeLine, which starts the data of a sized chunk
 * or, for the zero chunk, turns to the trailer and reads the accelerator sizes. examined_ counts
 * body bytes over all Feed calls and line_start_ marks where the current line began, so the line
 * limits and PartialLineStart hold however the body is split. Fail parks the walker in kBad, and
 * later Feed calls return at once.
 */
#include "transaction/ChunkWalker.h"

#include <utility>

#include "system/Log.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, at most 32 bits; -1 otherwise.
int64_t ReadUint32(std::string_view s) {
  if (s.empty()) return -1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v * 10 never overflows and "4294967296" is rejected rather than
    // wrapped; leading zeros are accepted.
    if (v > 0xFFFFFFFFull) return -1;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

void ReadAcceleratorSizes(std::string_view extension, int64_t& in, int64_t& out) {
  in = ChunkWalker::kUnknownSize;
  out = ChunkWalker::kUnknownSize;
  while (!extension.empty()) {
    size_t semi = extension.find(';');
    std::string_view param = Trim(extension.substr(0, semi));
    extension = semi == std::string_view::npos ? std::string_view{} : extension.substr(semi + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(param.substr(0, eq));
    int64_t value = ReadUint32(Trim(param.substr(eq + 1)));
    // A name counts only while its value is still unknown, so the first readable value wins: ";
    // in=x; in=5; out=7" gives 5 and 7. Names match case-sensitively.
    if (name == "in" && in == ChunkWalker::kUnknownSize) in = value;
    if (name == "out" && out == ChunkWalker::kUnknownSize) out = value;
  }
}

ChunkWalker::ChunkWalker(bool accelerator, std::string log_id, uint64_t log_base)
    : accelerator_(accelerator), log_id_(std::move(log_id)), log_base_(log_base) {}

int64_t ChunkWalker::PartialLineStart() const {
  switch (phase_) {
    case Phase::kSizeDigits:
    case Phase::kAfterSize:
    case Phase::kExtension:
    case Phase::kSizeLf:
    case Phase::kTrailerLine:
    case Phase::kTrailerLf:
      // Reports a line only once at least one of its bytes has been examined; at kTrailerStart
      // nothing of the new line is in yet.
      return examined_ > line_start_ ? static_cast<int64_t>(line_start_) : -1;
    default:
      return -1;
  }
}

ChunkWalker::Status ChunkWalker::Fail(const char* why) {
  phase_ = Phase::kBad;
  status_ = Status::kBad;
  error_ = why;
  return status_;
}

void ChunkWalker::EndSizeLine() {
  ++chunks_;
  if (size_ > 0) {
    remaining_ = size_;
    phase_ = Phase::kData;
    if (!log_id_.empty() && Log::Get().IsOn(69)) {
      Log::Get().Print(69, "ChunksUpdate(%s): chunk with nlength=%lld mark=%lld received=%lld\n", log_id_.c_str(),
                       static_cast<long long>(size_), static_cast<long long>(log_base_ + line_start_),
                       static_cast<long long>(log_base_ + feed_end_));
    }
    return;
  }
  last_extension_ = extension_;
  if (accelerator_) ::ReadAcceleratorSizes(last_extension_, in_size_, out_size_);
  phase_ = Phase::kTrailerStart;
  // Plus one because Feed's loop has yet to count the LF being handled, so after that step
  // line_start_ equals examined_.
  line_start_ = examined_ + 1;
}

ChunkWalker::Status ChunkWalker::Feed(std::string_view bytes) {
  size_t i = 0;
  // Set before any byte is consumed so that the chunk log line can show where this call's bytes
  // end.
  feed_end_ = examined_ + bytes.size();
  while (i < bytes.size() && status_ == Status::kNeedMore) {
    char c = bytes[i];
    // Lines are bounded: the size line and each trailer line.
    bool in_line = phase_ == Phase::kSizeDigits || phase_ == Phase::kAfterSize || phase_ == Phase::kExtension ||
                   phase_ == Phase::kSizeLf || phase_ == Phase::kTrailerStart || phase_ == Phase::kTrailerLine ||
                   phase_ == Phase::kTrailerLf;
    // The count includes the current byte, so the 4097th byte of a line fails.
    if (in_line && examined_ - line_start_ + 1 > kMaxLineBytes) return Fail("line too long");
    switch (phase_) {
      case Phase::kSizeDigits: {
        int v = HexValue(c);
        if (v < 0) {
          if (examined_ == line_start_) return Fail("no chunk size");
          phase_ = Phase::kAfterSize;
          continue;  // the same byte, read as what follows the size
        }
        size_ = size_ * 16 + static_cast<uint64_t>(v);
        // Checked per digit so that size_ stays below 16 times the cap; e.g. "80000000" fails at
        // its eighth digit, while leading zeros are limited only by the line length.
        if (size_ > kMaxChunkSize) return Fail("chunk size too large");
        break;
      }
      case Phase::kAfterSize:
        if (c == ';') {
          extension_.clear();
          phase_ = Phase::kExtension;
        } else if (c == '\r') {
          extension_.clear();
          phase_ = Phase::kSizeLf;
        } else if (!IsBlank(c)) {
          return Fail("bad byte after the chunk size");
        }
        break;
      case Phase::kExtension:
        if (c == '\r') {
          phase_ = Phase::kSizeLf;
        } else if (c == '\n' || c == '\0') {
          return Fail("bad byte in a chunk extension");
        } else {
          extension_.push_back(c);
        }
        break;
      case Phase::kSizeLf:
        if (c != '\n') return Fail("chunk-size line without CR LF");
        EndSizeLine();
        break;
      case Phase::kData: {
        // Takes as much of the chunk as this call holds; remaining_ carries the rest to the next
        // Feed, and the continue skips the shared step because examined_ and i have already moved.
        uint64_t take = std::min<uint64_t>(remaining_, bytes.size() - i);
        remaining_ -= take;
        data_bytes_ += take;
        examined_ += take;
        i += static_cast<size_t>(take);
        if (remaining_ == 0) phase_ = Phase::kDataCr;
        continue;
      }
      case Phase::kDataCr:
        if (c != '\r') return Fail("chunk data without CR LF");
        phase_ = Phase::kDataLf;
        break;
      case Phase::kDataLf:
        if (c != '\n') return Fail("chunk data without CR LF");
        phase_ = Phase::kSizeDigits;
        size_ = 0;
        line_start_ = examined_ + 1;
        break;
      case Phase::kTrailerStart:
        if (c == '\r') {
          phase_ = Phase::kTrailerLf;
        } else if (c == ':' || IsBlank(c) || c == '\n' || c == '\0') {
          return Fail("bad trailer field");
        } else {
          trailer_has_colon_ = false;
          phase_ = Phase::kTrailerLine;
        }
        break;
      case Phase::kTrailerLine:
        if (c == '\r') {
          if (!trailer_has_colon_) return Fail("bad trailer field");
          phase_ = Phase::kTrailerLf;
        } else if (c == '\n' || c == '\0') {
          return Fail("bad trailer field");
        } else if (c == ':') {
          trailer_has_colon_ = true;
        }
        break;
      case Phase::kTrailerLf: {
        if (c != '\n') return Fail("trailer line without CR LF");
        // The empty line is just CR LF, with the CR at line_start_; e.g. "X: 1\r\n" adds 6 trailer
        // bytes.
        bool empty_line = examined_ - line_start_ == 1;
        trailer_bytes_ += examined_ - line_start_ + 1;
        if (trailer_bytes_ > kMaxTrailerBytes) return Fail("trailer too long");
        // Steps past the LF here because the empty line returns at once, so at kDone Examined()
        // includes the final LF; e.g. "5\r\nhello\r\n0\r\n\r\n" ends with Examined 15, DataBytes 5
        // and two chunks.
        ++examined_;
        ++i;
        if (empty_line) {
          phase_ = Phase::kDone;
          status_ = Status::kDone;
          return status_;
        }
        phase_ = Phase::kTrailerStart;
        line_start_ = examined_;
        continue;
      }
      case Phase::kDone:
      case Phase::kBad:
        return status_;
    }
    ++examined_;
    ++i;
  }
  return status_;
}
