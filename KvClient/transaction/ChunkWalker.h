#pragma once
// Walks a chunked body as its bytes arrive, without copying it: chunk-size lines
// (hexadecimal size, optional extensions, CR LF), the data of each chunk and its CR LF,
// the last chunk and the trailer fields up to the closing empty line. It only measures
// where the body ends; the bytes themselves stay where they are.
//
// On a response of the accelerator server the last chunk carries the sizes of the
// body before and after the server's compression: "0; in=%u; out=%u".
//
// Fed the same bytes in any split, the walker reaches the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ChunkWalker {
 public:
  // One chunk-size or trailer line, CR LF included.
  static constexpr size_t kMaxLineBytes = 4096;
  // All trailer lines together, the closing empty line included.
  static constexpr size_t kMaxTrailerBytes = 16384;
  // Largest chunk accepted; a size beyond it is a malformed body, never a wrap.
  static constexpr uint64_t kMaxChunkSize = 0x7FFFFFFF;
  // The accelerator's sizes when the last chunk did not give both (or gave 0).
  static constexpr int64_t kUnknownSize = -1;

  enum class Status { kNeedMore, kDone, kBad };

  // accelerator: read the accelerator's sizes from the last chunk's extension.
  // log_id: the message id for the log lines of each chunk (none when empty);
  // log_base: where the body starts in the received stream, for those lines.
  explicit ChunkWalker(bool accelerator = false, std::string log_id = {}, uint64_t log_base = 0);

  // Examines the next bytes of the body. Stops at the end of the body (bytes after
  // it are not examined) or at the first malformed byte.
  Status Feed(std::string_view bytes);

  Status status() const { return status_; }
  // Body bytes examined so far; once kDone, the whole encoded length of the body.
  uint64_t Examined() const { return examined_; }
  // Data bytes of all chunks seen so far.
  uint64_t DataBytes() const { return data_bytes_; }
  uint32_t ChunkCount() const { return chunks_; }
  // Offset (in body bytes) where the line being read began, while a chunk-size or
  // trailer line is cut off by the end of the bytes at hand; -1 otherwise.
  int64_t PartialLineStart() const;
  // Why the body is malformed (empty while it is not).
  const std::string& Error() const { return error_; }

  // The accelerator's sizes from the last chunk, or kUnknownSize.
  int64_t InSize() const { return in_size_; }
  int64_t OutSize() const { return out_size_; }
  bool HasSizes() const { return in_size_ > 0 && out_size_ > 0; }
  // The last chunk's extension text (after the first ';'), as received.
  const std::string& LastChunkExtension() const { return last_extension_; }

 private:
  enum class Phase {
    kSizeDigits,     // at least one hexadecimal digit
    kAfterSize,      // blanks, ';' or CR
    kExtension,      // anything up to CR
    kSizeLf,         // LF after the CR of the size line
    kData,           // chunk data
    kDataCr,         // CR after the data
    kDataLf,         // LF after the data
    kTrailerStart,   // a trailer line or the closing empty line
    kTrailerLine,    // a trailer field up to CR
    kTrailerLf,      // LF of a trailer line
    kDone,
    kBad,
  };

  Status Fail(const char* why);
  void EndSizeLine();

  bool accelerator_;
  std::string log_id_;
  uint64_t log_base_ = 0;
  // Where the bytes of the current Feed end (for the log).
  uint64_t feed_end_ = 0;
  Status status_ = Status::kNeedMore;
  Phase phase_ = Phase::kSizeDigits;
  uint64_t examined_ = 0;
  uint64_t line_start_ = 0;
  uint64_t size_ = 0;
  uint64_t remaining_ = 0;
  uint64_t data_bytes_ = 0;
  uint64_t trailer_bytes_ = 0;
  uint32_t chunks_ = 0;
  bool trailer_has_colon_ = false;
  std::string extension_;
  std::string last_extension_;
  std::string error_;
  int64_t in_size_ = kUnknownSize;
  int64_t out_size_ = kUnknownSize;
};

// Reads "in=%u" and "out=%u" from a last-chunk extension ("; in=1234; out=5678"):
// the ';'-separated parameters, blanks around them ignored, decimal values that fit
// 32 bits. A missing or unreadable value stays kUnknownSize.
void ReadAcceleratorSizes(std::string_view extension, int64_t& in, int64_t& out);
