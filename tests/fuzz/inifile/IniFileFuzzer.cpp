// The INI rules on any text: reads never fail, and a value written reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/CIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Texts over the size limit are skipped.
  if (size > kv::CIniFile::kMaxFileBytes) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kv::CIniFile::GetTextSectionNames(text);
  (void)kv::CIniFile::GetTextSectionLines(text, "rename");
  (void)kv::CIniFile::GetTextString(text, "rename", "NUL");
  // Whatever the text, writing fz/key must read back exactly "value".
  std::string written = kv::CIniFile::WriteText(text, "fz", "key", "value");
  auto back = kv::CIniFile::GetTextString(written, "fz", "key");
  if (!back || *back != "value") std::abort();
  // Appending and then writing with null key and value is only exercised; nothing checks the
  // result.
  std::string appended = kv::CIniFile::AppendText(written, "rename", "NUL", "/x");
  (void)kv::CIniFile::WriteText(appended, "rename", nullptr, nullptr);
  return 0;
}
