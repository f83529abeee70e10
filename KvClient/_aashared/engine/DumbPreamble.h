#pragma once
// The redirection preamble at the start of a pass-through connection:
//
//   "DestIP: " dotted address, "DestPort: " decimal port, "SrcExe: " program name,
//   each line ended by LF or CR LF, then "#".
//
// Each line is checked as soon as it is whole, so that bad input is refused at once
// and the outcome never depends on how the bytes arrived.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct DumbPreamble {
  // Longest preamble taken (three lines, their ends and '#'); more without '#' is refused.
  static constexpr size_t kMaxBytes = 1024;
  // Longest program name ("SrcExe"): a Windows path's length plus the "/FTP" mark.
  static constexpr size_t kMaxProgramName = 264;
  // Longest dotted address and port texts.
  static constexpr size_t kMaxAddressText = 15;
  static constexpr size_t kMaxPortText = 5;

  enum class Status {
    kIncomplete,  // more bytes needed
    kComplete,    // all three values and the closing '#'
    kMalformed,   // not a preamble (see error)
  };

  Status status = Status::kIncomplete;
  std::string dest_ip;   // as sent
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;     // 1..65535
  std::string src_exe;
  // Bytes of the preamble up to and including '#'.
  size_t length = 0;
  // What was wrong, for the log.
  const char* error = "";

  // Reads the preamble from the start of the bytes.
  static DumbPreamble Parse(std::string_view bytes);
};
