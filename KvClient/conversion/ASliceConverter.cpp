/*
 * Removes the chunked transfer coding from a response body that arrives in pieces, and keeps the
 * slice's buffers and failure state. copyRemoveChunking walks each piece. While a chunk's data or
 * the CR LF after it is still owed, TakeData copies or skips those bytes. Otherwise bytes gather
 * one at a time in line_ until a CR LF ends a chunk-size line, which ParseSizeLine turns into the
 * next debt. A cut line or chunk carries over in line_, data_debt_ and skip_, and once done_, bad_
 * or failed_ is set, later input is ignored.
 */
#include "conversion/ASliceConverter.h"

#include <algorithm>

#include "system/Log.h"
#include "transaction/Msg.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ASliceConverter::ASliceConverter() = default;

// Once the message has ended, the slice stays pending until the conversion calls SetConcluded or
// the slice fails, even when every buffer is empty.
bool ASliceConverter::HasPending() {
  if (!out_.Empty() || !clean_.Empty() || IsConverting()) return true;
  return message_ && message_->IsEnded() && !concluded_ && !failed_;
}

void ASliceConverter::Fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  failure_ = why;
  out_.Clear();
  clean_.Clear();
  line_.Clear();
}

bool ASliceConverter::MoveCleanToOutput() {
  const uint32_t n = clean_.Size();
  if (n == 0) return true;
  // Append returning fewer bytes than asked means the output reached its cap; the slice then
  // fails, and Fail drops the clean input along with everything else.
  if (out_.Append(clean_.Data(), n) != n) {
    Fail("output beyond the buffer cap");
    return false;
  }
  clean_.Clear();
  return true;
}

// Copies what the current chunk still owes (and skips the CR LF after it).
bool ASliceConverter::TakeData(const char*& p, uint32_t& n) {
  if (data_debt_ > 0) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(data_debt_, n));
    if (clean_.Append(p, take) != take) {
      Fail("body beyond the buffer cap");
      return false;
    }
    data_debt_ -= take;
    p += take;
    n -= take;
    if (data_debt_ > 0) {
      Log::Get().Print(91, "copyRemoveChunking(): incomplete chunk: data_debt=%llu\n",
                       static_cast<unsigned long long>(data_debt_));
    }
  }
  // The two bytes after the chunk data are skipped only after all of its data is taken, and they
  // may come in a later piece than the data.
  if (data_debt_ == 0 && skip_ > 0 && n > 0) {
    const uint32_t take = std::min(skip_, n);
    skip_ -= take;
    p += take;
    n -= take;
  }
  return true;
}

void ASliceConverter::ParseSizeLine() {
  // The line ends in CR LF; read "%X" from its start, the rest (an extension) is not
  // needed here.
  const std::string_view line(line_.Data(), line_.Size() - 2);
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  uint64_t size = 0;
  size_t digits = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i, ++digits) {
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
    // Stopping as soon as the value passes the cap keeps a long run of digits from overflowing;
    // the check below then refuses the line.
    if (size > kMaxChunkBytes) break;
  }
  Log& log = Log::Get();
  if (digits == 0 || size > kMaxChunkBytes) {
    log.Print(90, "copyRemoveChunking(): bad chunk header: mark=%lld total_received=%llu res=%d\n",
              static_cast<long long>(next_header_), static_cast<unsigned long long>(total_received_), 0);
    bad_ = true;
    return;
  }
  const int64_t mark = next_header_;
  next_header_ += static_cast<int64_t>(line_.Size());
  line_.Clear();
  // A zero size ends the body; whatever follows it (trailers, the final CR LF) is not read, since
  // every later call returns at once.
  if (size == 0) {
    done_ = true;
    log.Print(91, "copyRemoveChunking(): last chunk, mark=%lld total_received=%llu\n", static_cast<long long>(mark),
              static_cast<unsigned long long>(total_received_));
    return;
  }
  data_debt_ = size;
  skip_ = 2;
  // Example: the line "1A\r\n" read at position 0 gives size 26, so the next size line starts at 0
  // + 4 + 26 + 2 = 32.
  next_header_ += static_cast<int64_t>(size) + 2;
  log.Print(91, "copyRemoveChunking(): chunk with nlength=%llu mark=%lld total_received=%llu\n",
            static_cast<unsigned long long>(size), static_cast<long long>(mark),
            static_cast<unsigned long long>(total_received_));
}

void ASliceConverter::copyRemoveChunking(const char* p, uint32_t n) {
  if (done_ || bad_ || failed_) return;
  total_received_ += n;
  if (!chunked_) {
    if (clean_.Append(p, n) != n) Fail("body beyond the buffer cap");
    return;
  }
  if (next_header_ < 0) next_header_ = 0;
  if (data_debt_ > 0) {
    Log::Get().Print(90, "copyRemoveChunking(): back - ce.data_debt=%llu  in.size()=%u\n",
                     static_cast<unsigned long long>(data_debt_), n);
  }
  while (n > 0 && !done_ && !bad_ && !failed_) {
    if (data_debt_ > 0 || skip_ > 0) {
      if (!TakeData(p, n)) return;
      continue;
    }
    // One byte of a chunk-size line at a time: lines are short.
    const char c = *p++;
    --n;
    // The first character after the blanks must start the size.
    bool only_blanks = true;
    // While the line is still empty or blank, a first character that is neither blank nor a hex
    // digit is refused, so an empty line "\r\n" fails at its CR.
    for (uint32_t i = 0; i < line_.Size(); ++i) only_blanks = only_blanks && IsBlank(line_.Data()[i]);
    if (only_blanks && !IsBlank(c) && HexValue(c) < 0) {
      Log::Get().Print(90, "copyRemoveChunking(): bad chunk header: mark=%lld total_received=%llu res=%d\n",
                       static_cast<long long>(next_header_), static_cast<unsigned long long>(total_received_), 0);
      bad_ = true;
      return;
    }
    line_.Append(&c, 1);
    const uint32_t len = line_.Size();
    if (len >= 2 && line_.Data()[len - 2] == '\r' && c == '\n') {
      // Up to 50 bytes before the CR LF pass. A 50-byte line ends at length 52 and is taken, while
      // a longer one reaches length 52 without CR LF and fails in the branch below.
      if (len - 2 > kMaxChunkLineBytes) {
        Log::Get().Print(90, "copyRemoveChunking(): bad chunk header: mark=%lld total_received=%llu res=%d\n",
                         static_cast<long long>(next_header_), static_cast<unsigned long long>(total_received_), 1);
        bad_ = true;
        return;
      }
      ParseSizeLine();
    } else if (len >= kMaxChunkLineBytes + 2) {
      Log::Get().Print(90, "copyRemoveChunking(): bad chunk header: mark=%lld total_received=%llu res=%d\n",
                       static_cast<long long>(next_header_), static_cast<unsigned long long>(total_received_), 1);
      bad_ = true;
      return;
    }
  }
  // A size line cut at the end of this piece stays in line_ and is finished by the next call.
  if (!line_.Empty() && !bad_ && !done_) {
    Log::Get().Print(90, "copyRemoveChunking(): cut chunk header: mark=%lld total_received=%llu res=%d\n",
                     static_cast<long long>(next_header_), static_cast<unsigned long long>(total_received_), 0);
  }
}

// The response state is not used: each call passes on all the clean input gathered so far.
void SliceConverterDummy::Convert(int) { MoveCleanToOutput(); }
