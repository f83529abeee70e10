// Cfg.cfg text, plain and scrambled, through the profile and every question.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>

#include "common/CInteractionProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is a switch, not text, so an empty input has nothing to load.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kv::CInteractionProfile p;
  // The low bit of the first byte is Load's second argument, so inputs reach both forms of the
  // text.
  p.Load(text, data[0] & 1);
  int major = 0, minor = 0;
  p.GetVersion(major, minor);
  (void)p.GetSpDbFileName();
  (void)p.GetMenuIconFileName();
  (void)p.GetSWBehaviour();
  (void)p.IsModuleEnabled("Antivirus");
  (void)p.IsAuthorized();
  std::list<std::string> keys;
  p.GetSectionKeys("[modules]", keys);
  return 0;
}
