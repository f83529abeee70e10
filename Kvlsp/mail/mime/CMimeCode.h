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
  // After Decode: the input was read whole as its encoding says (false when the coder
  // gave the bytes as they stand, or only a part of them).
  virtual bool DecodedWhole() const { return true; }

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

// uuencode (the transfer encodings "x-uuencode", "uuencode", "x-uue", "uue"): the files
// of UuFileReader. Decoding takes the first file; without a begin line it gives the
// input as it stands, as mail programs show it. The data counts as decoded whole only
// when that file is read whole and no second file follows it. Encoding writes one file
// with the mode and name set here.
class CMimeCodeUu : public CMimeCodeBase {
 public:
  static constexpr size_t kLineBytes = 45;

  // The begin line's mode and name; control characters of the name become '_'.
  void SetFileHeader(std::string_view mode, std::string_view name);
  // The mode and name of the first begin line of an encoded text; nothing when none.
  static bool FindFileHeader(std::string_view text, std::string& mode, std::string& name);

  size_t GetEncodeLength() const override;
  size_t GetDecodeLength() const override;
  void Encode(std::string& out) override;
  void Decode(std::string& out) override;
  bool DecodedWhole() const override { return whole_; }

 private:
  std::string mode_ = "644";
  std::string name_ = "attachment";
  bool whole_ = true;
};

// Upper-case hexadecimal digit of a value 0..15, and the value of a hexadecimal digit
// of either case (-1 for any other byte).
char MimeHexDigit(unsigned v);
int MimeHexValue(unsigned char c);
