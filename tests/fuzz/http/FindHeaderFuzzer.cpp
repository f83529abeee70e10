// FindHeader over arbitrary bytes, fed whole and in chunks sized by the input: both
// must give the same header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/FindHeader.h"

namespace {

// Outcome appends the data in pieces and calls FindHeader after each one. It returns "wait" if no
// call reported a header, or else a string built from the header's level, length, text and its
// request or response fields, so that the whole feeding and the split feeding can be compared as
// text.
std::string Outcome(int direction, std::string_view data, const uint8_t* sizes, size_t nsizes) {
  ByteBuffer buffer;
  std::unique_ptr<HttpHeader> out;
  bool done = false;
  size_t pos = 0, k = 0;
  while (pos < data.size() && !done) {
    // Piece sizes cycle through the size bytes, each being 1 plus the byte (1 to 256). For
    // example, sizes {4, 0} give pieces 5, 1, 5, 1 and so on; with no sizes the data is one piece.
    size_t n = nsizes ? 1 + sizes[k++ % nsizes] : data.size();
    n = std::min(n, data.size() - pos);
    buffer.Append(data.substr(pos, n));
    pos += n;
    // The loop stops at the first header found, so bytes after that piece are never appended.
    done = FindHeader(direction, buffer, out);
  }
  if (!done) return "wait";
  std::string s = std::to_string(out->ErrorLevel()) + ":" + std::to_string(out->HeaderLength()) + ":" + out->Text();
  if (auto* r = dynamic_cast<HttpHeaderReq*>(out.get())) {
    s += r->Kind().Describe() + std::to_string(r->Port()) + r->Host();
    // Both rewrites run before the text is read again, so the two feedings must also agree on the
    // rewritten request.
    r->ToOriginForm();
    r->ToAbsoluteForm();
    uint32_t a, b;
    r->GetRange(a, b);
    s += r->Text();
  }
  if (auto* r = dynamic_cast<HttpHeaderResp*>(out.get())) {
    uint32_t a, b, c;
    s += std::to_string(r->GetContentRange(a, b, c)) + std::to_string(r->PsLength()) +
         std::to_string(r->MaxAgeMs()) + std::to_string(r->ContentLength());
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Bit 0 picks direction 1 or 2.
  int direction = (data[0] & 1) + 1;
  // The count runs from 0 to 7; with 0 the second feeding is also whole.
  size_t nsizes = data[1] % 8;
  if (size < 2 + nsizes) return 0;
  const uint8_t* sizes = data + 2;
  std::string_view body(reinterpret_cast<const char*>(data + 2 + nsizes), size - 2 - nsizes);
  if (Outcome(direction, body, nullptr, 0) != Outcome(direction, body, sizes, nsizes)) std::abort();
  return 0;
}
