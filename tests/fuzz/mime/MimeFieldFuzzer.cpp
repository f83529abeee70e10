// Header field values through every field coder; text encoded by a coder decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"Subject", "To", "Content-Type", "X-Other"}) {
    auto dec = CreateFieldCoder(name);
    dec->SetInput(in);
    std::string value;
    dec->Decode(value);
    // Encoding the decoded value of free text gives it back, unless the text itself looks
    // like an encoded word.
    if (std::string_view(name) != "Subject" || value.find("=?") != std::string::npos) continue;
    auto enc = CreateFieldCoder(name);
    enc->SetFieldName(name);
    enc->SetCharset(dec->GetCharset());
    enc->SetInput(value);
    std::string encoded;
    enc->Encode(encoded);
    auto back = CreateFieldCoder(name);
    back->SetInput(encoded);
    std::string again;
    back->Decode(again);
    if (again != value) abort();
  }
  return 0;
}
