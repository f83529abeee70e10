/*
 * Keeps one chosen country code under the product key: reading returns it only when it is still a
 * code of the country table, storing refuses any other code, and each call opens its own key and
 * turns a registry exception into the empty or false result.
 */
#include "common/StoredCountry.h"

#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/CountryTable.h"

namespace kv {
namespace {

constexpr const char* kCountryValue = "Country";

std::string ProductKey() { return std::string("SOFTWARE\\") + GetBrand().GetProductId(); }

bool KnownCountry(const std::string& code) {
  const auto& rows = CountryTable();
  // Starts at 1, so the table's first row never counts as a known code.
  for (size_t i = 1; i < rows.size(); ++i)
    if (code == rows[i].code) return true;
  return false;
}

}  // namespace

std::string StoredCountry() {
  try {
    CUiRegistry key(0);
    if (!key.Open(ProductKey(), false)) return {};
    const std::string code = key.GetString(kCountryValue);
    return KnownCountry(code) ? code : std::string();
  } catch (const CUiRegException&) {
    return {};
  }
}

bool StoreCountry(const std::string& code) {
  if (!KnownCountry(code)) return false;
  try {
    CUiRegistry key(0);
    return key.Open(ProductKey(), true) && key.SetString(kCountryValue, code);
  } catch (const CUiRegException&) {
    return false;
  }
}

void ForgetCountry() {
  try {
    CUiRegistry key(0);
    if (key.Open(ProductKey(), false)) (void)key.DeleteValue(kCountryValue);
  } catch (const CUiRegException&) {
  }
}

}  // namespace kv
