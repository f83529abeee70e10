#pragma once
// Decoders fed in pieces: the output does not depend on where the input was split.
#include <cstddef>
#include <string>
#include <string_view>

class CMimeDecoder {
 public:
  virtual ~CMimeDecoder() = default;
  // Appends what the piece decodes to; bytes that need what follows are held back.
  virtual void Feed(std::string_view piece, std::string& out) = 0;
  // The input ended: the held-back bytes are decoded.
  virtual void Finish(std::string& out) = 0;
};

// Quoted-printable: "=" and two hexadecimal digits give that byte; "=" followed by the
// line end, or by blanks and then the line end, is a soft line break (removed); "=" before
// anything else is dropped and the byte after it kept. Lines may end in CR LF or LF.
class CMimeQuotedPrintableDecoder : public CMimeDecoder {
 public:
  // Blanks held after "=" while waiting for the line end; longer runs are plain text.
  static constexpr size_t kMaxHeldBlanks = 1024;

  void Feed(std::string_view piece, std::string& out) override;
  void Finish(std::string& out) override;

 private:
  void Take(char c, std::string& out);
  // "=" is not a soft break or an escape: drop it, keep what followed.
  void GiveUp(std::string& out);

  std::string held_;  // "=" and what followed it, undecided
};
