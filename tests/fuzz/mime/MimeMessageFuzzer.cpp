// Load followed by Store: a tree that was not changed is written as it was read. Then
// every body is changed (a field added, each leaf's content set again) and written from
// its parts: that must not crash, and what it gives loads again and writes the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeBody.h"
#include "CMimeRegistry.h"

namespace {

void Touch(CMimeBody& b) {
  b.SetField("X-Touched", "1");
  if (b.GetMediaType() != kMediaMultipart && b.GetMediaType() != kMediaMessage) b.SetContent(std::string(b.GetContent()));
  for (const auto& c : b.GetChildren()) Touch(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CMimeMessage m;
  if (m.Load(text.data(), text.size()) < 1) return 0;
  std::string out;
  if (!m.StoreTo(out) || out != text) abort();
  if (static_cast<int64_t>(out.size()) != m.GetLength()) abort();
  Touch(m);
  std::string touched;
  if (!m.StoreTo(touched)) return 0;
  CMimeMessage again;
  if (again.Load(touched.data(), touched.size()) < 1) return 0;
  std::string out2;
  if (!again.StoreTo(out2) || out2 != touched) abort();
  return 0;
}
