#pragma once
// RFC 2047 encoded words: "=?" charset "?" letter "?" text "?=", letter B (base64) or
// Q (quoted-printable with '_' for a blank). The decoded bytes stay in their charset.
#include <string>
#include <string_view>

#include "CMimeCode.h"

class CMimeEncodedWord : public CMimeCodeBase {
 public:
  // Longest encoded word written (RFC 2047 allows 75).
  static constexpr size_t kMaxWordLength = 71;
  // Charset written when none was given.
  static constexpr std::string_view kDefaultCharset = "utf-8";

  void SetCharset(std::string_view charset) { charset_ = charset; }
  const std::string& GetCharset() const { return charset_; }
  // 'B' or 'Q'; anything else writes 'B'.
  void SetEncoding(char letter) { letter_ = letter; }
  char GetEncoding() const { return letter_; }

  size_t GetEncodeLength() const override;
  size_t GetDecodeLength() const override { return input_.size(); }
  // Writes the input as encoded words separated by blanks. A word never splits a UTF-8
  // sequence when the charset is UTF-8.
  void Encode(std::string& out) override;
  // Decodes every encoded word of the input text and copies the text between them; white
  // space standing only between two encoded words is dropped. The charset of the first
  // word becomes this coder's charset (when it had none).
  void Decode(std::string& out) override;

  // Reads one encoded word starting at text[pos]; on success gives the position after it,
  // its charset (without an RFC 2231 language) and its decoded bytes.
  static bool ParseWord(std::string_view text, size_t pos, size_t& end, std::string& charset, std::string& bytes);

 private:
  std::string charset_;
  char letter_ = 'B';
};
