#pragma once
// The header of a mail or of one of its parts: its fields in their order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMimeWriter;

// Limits of what a mail may make the parser do.
struct MimeLimits {
  static constexpr int kMaxDepth = 32;               // deeper parts are kept as they are
  static constexpr size_t kMaxParts = 10000;         // bodies of one mail
  static constexpr size_t kMaxHeaderBytes = 1 << 20;  // one header
  static constexpr size_t kMaxFieldBytes = 256 << 10; // one field, folded lines included
};

// One header field. The value is kept decoded (lines joined, encoded words decoded where
// the field allows them); `raw` is the field's text as it was read, line ends included,
// and is what gets written back. A field set by the program has no raw text and is
// written through its field coder.
struct CMimeField {
  std::string name;
  std::string value;
  std::string charset;
  std::string raw;
  std::string unfolded;  // value as read, lines joined, words not decoded

  // The text that parameters are read from.
  std::string_view ParameterText() const { return raw.empty() ? std::string_view(value) : unfolded; }
};

class CMimeHeader {
 public:
  CMimeHeader() = default;
  virtual ~CMimeHeader() = default;
  CMimeHeader(const CMimeHeader&) = delete;
  CMimeHeader& operator=(const CMimeHeader&) = delete;

  virtual void Clear();
  // Bytes Store needs at most (0 when the tree cannot be written).
  virtual int64_t GetLength() const;
  // Writes into the buffer; bytes written, or -1 when it cannot be written or does not fit.
  virtual int64_t Store(char* buffer, size_t size) const;
  // Reads from the buffer; bytes consumed, or a value below 1 on failure.
  virtual int64_t Load(const char* buffer, size_t length);
  // Appends the written form; false when it cannot be written.
  bool StoreTo(std::string& out) const;
  // Adds the written form to the writer; false when it cannot be written.
  virtual bool Write(CMimeWriter& writer) const;

  const std::vector<CMimeField>& GetFields() const { return fields_; }
  const CMimeField* GetField(std::string_view name) const;
  // Decoded value of the first field of that name; empty when absent.
  std::string GetFieldValue(std::string_view name) const;
  // Replaces the value of the first field of that name, or appends a new field.
  void SetField(std::string_view name, std::string_view value, std::string_view charset = {});
  void RemoveField(std::string_view name);

  // Content-Type: the media-type index, main type and subtype in lower case ("text" and
  // "plain" when absent or unreadable), a parameter (see MimeFindParameter; empty when
  // absent).
  int GetMediaType() const;
  std::string GetMainType() const;
  std::string GetSubType() const;
  std::string GetParameter(std::string_view name) const;
  // The boundary, trailing blanks removed.
  std::string GetBoundary() const;
  // The "name" parameter with its encoded words decoded.
  std::string GetName() const;
  // Content-Disposition: its type in lower case (empty when absent) and a parameter.
  std::string GetDispositionType() const;
  std::string GetDispositionParameter(std::string_view name) const;
  // The file name a mail program shows: the Content-Disposition "filename", else the
  // Content-Type "name", encoded words decoded, blanks trimmed.
  std::string GetFileName() const;
  // A part a mail program treats as a file: it has a file name in either field, or its
  // disposition is "attachment".
  bool IsAttachment() const;
  // Content-Transfer-Encoding, blanks trimmed; empty when absent.
  std::string GetTransferEncoding() const;

  // Lines end in LF alone: the mail was read that way and is written back that way.
  bool HasLfLineEnds() const { return lf_; }
  void SetLfLineEnds(bool lf) { lf_ = lf; }
  // A field was set or removed since the header was read.
  bool IsHeaderChanged() const { return changed_; }

 protected:
  std::string_view LineEnd() const { return lf_ ? std::string_view("\n") : std::string_view("\r\n"); }
  // Reads the header at the start of text; false on failure. `consumed` counts the blank
  // line that ends it.
  bool ReadHeader(std::string_view text, size_t& consumed);
  void WriteHeader(CMimeWriter& writer) const;

 private:
  std::vector<CMimeField> fields_;
  bool lf_ = false;
  bool changed_ = false;
};

// The line ends of a mail are those of its first line.
bool MimeHasLfLineEnds(std::string_view text);

// Finds a parameter in a Content-Type or Content-Disposition value, as RFC 2231 reads
// it: a plain `name=value` (quoted or not) first; else `name*=charset'lang'text` with
// %XX escapes, or the sections `name*0`, `name*1`... (each `name*N*` escaped) joined in
// the order of their numbers, the charset and language of the first one removed. The
// bytes are kept as written (no charset conversion).
std::string MimeFindParameter(std::string_view value, std::string_view name);
