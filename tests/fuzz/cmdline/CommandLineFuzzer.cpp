// Command-line text from the registry: any bytes split without harm, and a program
// quoted by setup comes back as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/WindowsCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kv::SplitCommandLine split = kv::SplitWindowsCommandLine(text);
  if (split.argv.empty() && size <= kv::kMaxCommandLineBytes) {
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') std::abort();
    }
  }
  // A program without quotes or blank edges survives the quoting.
  if (!text.empty() && text.find('"') == std::string::npos && text.front() != ' ' && text.front() != '\t' &&
      text.find_first_of("\t\r\n") == std::string::npos && text.back() != ' ' && size < 4096) {
    kv::SplitCommandLine again = kv::SplitWindowsCommandLine(kv::QuoteProgramForCommandLine(text, " /X"));
    if (again.argv.size() != 2 || again.argv[0] != text || again.argv[1] != "/X") std::abort();
  }
  return 0;
}
