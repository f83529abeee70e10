// Any text through the reader of files in uuencode: the files come in order, each within
// the text from a begin line on, none decodes to more bytes than its lines hold, a file
// read whole has nothing a lenient decoder reads otherwise, and the coder of a part in
// uuencode decodes the reader's first file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CMimeCode.h"
#include "UuFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UuFileReader reader(text);
  UuFile file;
  size_t last = 0, files = 0;
  std::string first;
  bool any = false;
  while (reader.Next(file)) {
    if (file.start < last || file.end <= file.start || file.end > text.size()) abort();
    if (text.compare(file.start, 5, "begin") != 0) abort();
    const size_t span = file.end - file.start;
    if (file.data.size() > span || file.lenient.size() > span) abort();
    if (file.whole && !file.lenient.empty()) abort();
    if (!any) first = file.data;
    any = true;
    last = file.end;
    if (++files > size) abort();
  }
  CMimeCodeUu coder;
  coder.SetInput(text);
  std::string decoded;
  coder.Decode(decoded);
  if (any ? decoded != first : decoded != text) abort();
  return 0;
}
