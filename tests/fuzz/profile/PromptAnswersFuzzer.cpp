// Answers files for unattended runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/PromptAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto a = kv::PromptAnswers::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  // Next is asked twice with one key, so a second lookup of the same key runs after the first.
  if (a.ok()) {
    (void)a->Next("1134");
    (void)a->Next("1134");
  }
  return 0;
}
