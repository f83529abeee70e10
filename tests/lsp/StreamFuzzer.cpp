// Feeds the stream reader bytes in pieces sized by the input and drives its reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Kvlsp/support/CStream.h"

namespace {

// Serves the fuzz input in pieces sized by the byte at the current read position: 1 + byte % 64,
// capped by the caller's room and the bytes left. For example, a byte of 130 with 10 bytes left
// gives min(3, n, 10).
class FuzzSource : public CStream {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t RawRead(char* buffer, size_t n) override {
    if (at_ >= size_) return 0;
    size_t piece = 1 + data_[at_] % 64;
    size_t count = std::min({piece, n, size_ - at_});
    for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(data_[at_ + i]);
    at_ += count;
    return count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes are controls and the rest is the stream data. Bit 0 of the first byte sets
  // a CRLF line delimiter, and bit 1 a '|' side delimiter.
  FuzzSource s(data + 2, size - 2);
  if (data[0] & 1) s.Buffer().SetDelimiter("\r\n");
  if (data[0] & 2) s.SetSideDelimiter("|");
  std::string out;
  for (int step = 0; step < 64; ++step) {
    // The 64 steps cycle through all eight operations, starting at data[1] % 8. Counts and offsets
    // are small moduli of the two control bytes, and ReadEverything then drains whatever is left.
    switch ((data[1] + step) % 8) {
      case 0: s.ReadLine(out); break;
      case 1: s.ReadBytesRefill(data[1] % 50, out); break;
      case 2: s.ReadLineDiscard(out); break;
      case 3: s.ReadBytesAt(data[0] % 40, data[1] % 40, out); break;
      case 4: s.CopyLineAt(data[0] % 20, out); break;
      case 5: s.ReadSideLine(out); break;
      case 6: s.ReadUpTo(data[0] % 30, out); break;
      case 7: s.Buffer().SkipDelimited(); break;
    }
  }
  s.ReadEverything(out);
  return 0;
}
