// The preamble reader on any bytes: no crash, and every prefix agrees with the whole
// (a prefix is either undecided or decided as the whole is).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "_aashared/engine/DumbPreamble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DumbPreamble whole = DumbPreamble::Parse(bytes);
  if (whole.status == DumbPreamble::Status::kComplete) {
    if (whole.length > size || whole.length > DumbPreamble::kMaxBytes || bytes[whole.length - 1] != '#') __builtin_trap();
    if (whole.port == 0 || whole.src_exe.empty() || whole.src_exe.size() > DumbPreamble::kMaxProgramName) __builtin_trap();
  }
  if (whole.status == DumbPreamble::Status::kIncomplete && size >= DumbPreamble::kMaxBytes) __builtin_trap();
  for (size_t n = 0; n < size && n <= DumbPreamble::kMaxBytes; n += 1 + n / 8) {
    DumbPreamble part = DumbPreamble::Parse(bytes.substr(0, n));
    if (part.status == DumbPreamble::Status::kIncomplete) continue;
    if (part.status != whole.status || part.length != whole.length || std::strcmp(part.error, whole.error) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
