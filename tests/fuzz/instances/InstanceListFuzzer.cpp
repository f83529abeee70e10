// The list of running copies as another copy may have left it in the shared file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "KvUi/shell/InstanceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kv::InstanceList list = kv::InstanceList::Decode(std::span(data, size));
  // What was read is written back the same and reads the same again.
  auto bytes = list.Encode();
  if (!bytes) std::abort();
  const auto again =
      kv::InstanceList::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!(again == list)) std::abort();
  return 0;
}
