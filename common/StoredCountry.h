#pragma once
// The country chosen at setup, kept as the machine's value "Country" of the product key
// (HKEY_LOCAL_MACHINE), so that the installation wizard does not ask it again.
#include <string>

namespace kv {

// The stored country code; empty when none is stored or it cannot be read.
std::string StoredCountry();
// Stores a country code of the country table ("XX", "no choice", and anything else
// are refused); false when refused or not written.
bool StoreCountry(const std::string& code);
// Removes the stored country.
void ForgetCountry();

}  // namespace kv
