/*
 * Formats the major.minor version text and serves one shared Brand instance.
 */
#include "common/Brand.h"

namespace kv {

std::string Brand::GetVersionText() const {
  return std::to_string(GetVersionMajor()) + "." + std::to_string(GetVersionMinor());
}

const Brand& GetBrand() {
  static const Brand brand;
  return brand;
}

}  // namespace kv
