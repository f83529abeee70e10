// The page reader of the script host over arbitrary bytes: elements, attributes,
// entities, comments and the first script's text. Scripts are not run here (a page's
// script may loop; the service's pages are trusted to end).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvrclnt/ScriptHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kv::ScriptHost::kMaxPageBytes) return 0;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> script;
  auto elements = kv::ScriptHost::ParseElements(page, &script);
  if (elements.size() > kv::ScriptHost::kMaxElements) __builtin_trap();
  if (script && script->size() > size) __builtin_trap();
  (void)kv::ScriptHost::ParseInt(page.substr(0, 32));
  (void)kv::ScriptHost::QuoteForScript(page.substr(0, 256));
  return 0;
}
