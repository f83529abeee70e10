#pragma once
// The countries of setup's lists, in the order shown, and the states and provinces that
// the two countries after "XX" ask for.
#include <string_view>
#include <vector>

namespace kv {

struct CountryRow {
  const char* code;  // two letters; "XX" is the first row, "no choice"
  const char* name;
};

// "XX", "US" and "CA" first, the rest by name.
const std::vector<CountryRow>& CountryTable();
// The states or provinces of a country, "XX" first: those of "US" and "CA"; empty for
// every other country, which is asked no state.
const std::vector<CountryRow>& StatesOf(std::string_view country);

}  // namespace kv
