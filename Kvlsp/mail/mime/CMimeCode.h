#pragma once
// Transfer coders of a body's content (RFC 2045): the plain coder that copies, quoted-
// printable and base64. A coder works on the input it was given; Encode and Decode append
// to the output, so that a body can be written into one growing buffer.
#include <cstddef>
#include <string>
#include <string_view>

class CMimeCodeBase {
 public:
  CMimeCodeBase() = default;
  virtual ~CMimeCodeBase() = default;
  CMimeCodeBase(const CMimeCodeBase&) = delete;
  CMimeCodeBase& operator=(const CMimeCodeBase&) = delete;

  // The flag means binary input for quoted-printable and line breaking for base64.
  // The input must outlive the calls that use it.
  void SetInput(std::string_view input, bool flag = false) {
    input_ = input;
    flag_ = flag;
  }
  // Lines the coder writes end in LF alone (a mail that was read with LF line ends)
  // instead of CR LF.
  void SetLfLineEnds(bool lf) { lf_ = lf; }

  // Upper bounds of the output length.
  virtual size_t GetEncodeLength() const { return input_.size(); }
  virtual size_t GetDecodeLength() const { return input_.size(); }
  virtual void Encode(std::string& out) { out.append(input_); }
  virtual void Decode(std::string& out) { out.append(input_); }

 protected:
  std::string_view LineEnd() const { return lf_ ? std::string_view("\n") : std::string_view("\r\n"); }

  std::string_view input_;
  bool flag_ = false;
  bool lf_ = false;
};

// Quoted-printable. Encoded lines are at most 76 characters; a '.' that would stand alone
// on a line is written =2E, so that no line of the output ends a POP3 answer, and a line
// never starts with "--", so that re-encoded content never holds a delimiter line.
class CMimeCodeQP : public CMimeCodeBase {
 public:
  size_t GetEncodeLength() const override;
  size_t GetDecodeLength() const override;
  void Encode(std::string& out) override;
  void Decode(std::string& out) override;
};

// Base64. Decoding skips every character outside the alphabet and ends at the padding
// that completes a group; a last group of 2 or 3 characters still gives its bytes.
class CMimeCodeBase64 : public CMimeCodeBase {
 public:
  static constexpr size_t kLineLength = 76;

  size_t GetEncodeLength() const override;
  size_t GetDecodeLength() const override;
  void Encode(std::string& out) override;
  void Decode(std::string& out) override;
};

// Upper-case hexadecimal digit of a value 0..15, and the value of a hexadecimal digit
// of either case (-1 for any other byte).
char MimeHexDigit(unsigned v);
int MimeHexValue(unsigned char c);
