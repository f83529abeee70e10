#pragma once
// Coders of header field values. Decoding joins folded lines and decodes the encoded
// words where the field's syntax allows them; encoding turns text that cannot stand in a
// header (8-bit bytes, control characters, line breaks) into encoded words and folds
// lines longer than 76 characters at a blank.
#include <string>
#include <string_view>

#include "CMimeCode.h"

class CFieldCodeBase : public CMimeCodeBase {
 public:
  static constexpr size_t kFoldColumn = 76;

  void SetCharset(std::string_view charset) { charset_ = charset; }
  // Charset of the first encoded word decoded, or the one to encode with.
  const std::string& GetCharset() const { return charset_; }
  // The name's length counts in the first line when folding.
  void SetFieldName(std::string_view name) { name_length_ = name.size(); }

  void Decode(std::string& out) override;
  void Encode(std::string& out) override;

 protected:
  // Decodes the encoded words of an unfolded value where this kind of field allows them.
  // Other fields carry none.
  virtual void DecodeWords(std::string_view value, std::string& out) { out.append(value); }
  virtual void EncodeWords(std::string_view value, std::string& out) { EncodeFreeText(value, out); }

  void DecodeFreeText(std::string_view text, std::string& out);
  // The span from the first to the last word that needs it becomes encoded words.
  void EncodeFreeText(std::string_view text, std::string& out);

 private:
  void Fold(std::string_view value, std::string& out) const;

  std::string charset_;
  size_t name_length_ = 0;
};

// Subject, Comments, Content-Description: the whole value is free text.
class CFieldCodeText : public CFieldCodeBase {
 protected:
  void DecodeWords(std::string_view value, std::string& out) override { DecodeFreeText(value, out); }
};

// Address fields: encoded words in display names and comments, never inside quoted
// strings or <addresses>.
class CFieldCodeAddress : public CFieldCodeBase {
 protected:
  void DecodeWords(std::string_view value, std::string& out) override;
  void EncodeWords(std::string_view value, std::string& out) override;
};

// Content-Type, Content-Disposition: encoded words in parameter values (as mail programs
// write file names), quoted or not.
class CFieldCodeParameter : public CFieldCodeBase {
 protected:
  void DecodeWords(std::string_view value, std::string& out) override { DecodeFreeText(value, out); }
  void EncodeWords(std::string_view value, std::string& out) override;
};

// True when the text holds a byte that cannot stand in a header as it is.
bool MimeNeedsEncoding(std::string_view text);
