// Splits outside text (database records) and checks that nothing is lost or invented:
// with empty pieces kept, joining the pieces with the separator gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/SplitString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t sep_len = data[0] & 7;
  const bool keep_empty = (data[0] & 8) != 0;
  if (size < 1 + sep_len) return 0;
  std::string_view separator(reinterpret_cast<const char*>(data + 1), sep_len);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + sep_len), size - 1 - sep_len);

  std::vector<std::string> all;
  kv::SplitString(text, separator, all, true);
  std::string joined;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) joined += separator;
    joined += all[i];
    if (!separator.empty() && all[i].find(separator) != std::string::npos) std::abort();
  }
  if (joined != text || all.empty()) std::abort();

  std::vector<std::string> some;
  kv::SplitString(text, separator, some, keep_empty);
  std::vector<std::string> want;
  for (const auto& p : all) {
    if (keep_empty || !p.empty()) want.push_back(p);
  }
  if (some != want) std::abort();
  return 0;
}
