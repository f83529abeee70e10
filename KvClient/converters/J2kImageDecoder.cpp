/*
 * Readies a newly created code-stream for the 8-bit decode by fixing its layout and restricting
 * decoding to the chosen components.
 */
#include "J2kImageDecoder.h"

#include "KvClient/converters/j2k/j2k_codestream.h"

namespace {

bool SameDims(const kv::jd_dims& a, const kv::jd_dims& b) {
  return a.y == b.y && a.x == b.x && a.height == b.height && a.width == b.width;
}

}  // namespace

J2kImageLayout PrepareJ2kCodestream(kv::j2k_codestream& codestream) {
  codestream.set_fussy();
  kv::jd_dims first;
  codestream.get_dims(0, first);
  J2kImageLayout layout;
  layout.height = first.height;
  layout.width = first.width;
  const int n = codestream.get_num_components();
  if (n >= 3) {
    kv::jd_dims second, third;
    codestream.get_dims(1, second);
    codestream.get_dims(2, third);
    // Position must match as well as size. For example, half-size chroma in components 1 and 2
    // makes the image decode as grey from component 0 alone.
    layout.components = SameDims(first, second) && SameDims(first, third) ? 3 : 1;
  } else {
    layout.components = n > 0 ? 1 : 0;
  }
  codestream.apply_input_restrictions(0, layout.components, 0, 0, nullptr);
  return layout;
}
