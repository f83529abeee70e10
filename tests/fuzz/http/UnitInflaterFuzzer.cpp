// Framed deflate units against a fixed reference page, fed in pieces, with a guarded
// output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/UnitInflater.h"

namespace {
// The same reference the corpus was made with: byte i is (i * 31 + i / 251) % 251.
const std::string& Reference() {
  static const std::string ref = [] {
    std::string s(50000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 251);
    return s;
  }();
  return ref;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool with_reference = data[0] & 1;
  size_t room = UnitInflater::kMinOutputRoom + data[1] * 256u;
  std::vector<uint8_t> in(data + 2, data + size);
  const std::string& ref = Reference();
  auto inf = with_reference ? objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size())
                            : objInflateInit(nullptr, 0);
  if (!inf) std::abort();
  std::vector<uint8_t> out(room + 32, 0x5A);
  size_t pos = 0;
  for (int pass = 0; pass < 1000; ++pass) {
    UnitStream s;
    s.next_in = in.data() + pos;
    s.avail_in = static_cast<uint32_t>(in.size() - pos);
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(room);
    int rc = InflateUnits(*inf, s);
    if (s.total_out > room) std::abort();
    pos += s.total_in;
    if (rc != 0 || s.total_in == 0) break;
  }
  for (size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0x5A) std::abort();
  }
  return 0;
}
