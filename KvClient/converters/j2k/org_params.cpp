// ORG: tile-part organisation; carried by no marker segment.
#include "KvClient/converters/j2k/j2k_param_classes.h"

namespace kv {

namespace {

// Both attributes apply to all components at once.
const std::vector<j2k_attribute_def>& org_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("ORGtparts", "Split tile-parts by resolution, layer, component.",
                         "[R=1|L=2|C=4]", ALL_COMPONENTS),
      make_attribute_def("ORGgen_plt", "Write PLT marker segments.", "B", ALL_COMPONENTS),
  };
  return v;
}

}  // namespace

org_params::org_params() : j2k_params("ORG", true, false, true, &org_vocabulary()) {}

// Copies only the values the source holds. None of the transform arguments affect the tile-part
// organisation or PLT settings.
void org_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  int v = 0;
  bool b = false;
  if (source->get("ORGtparts", 0, 0, v, false)) set("ORGtparts", 0, 0, v);
  if (source->get("ORGgen_plt", 0, 0, b, false)) set("ORGgen_plt", 0, 0, b);
}

}  // namespace kv
