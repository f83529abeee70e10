#pragma once
// The countries of setup's lists, in the order shown, and the states and provinces that
// the two countries after "XX" ask for.
#include <vector>

namespace kv {

struct CountryRow {
  const char* code;  // two letters; "XX" is the first row, "no choice"
  const char* name;
};

// "XX", "US" and "CA" first, the rest by name.
const std::vector<CountryRow>& CountryTable();
// "XX" first, then the states of the USA and the provinces and territories of Canada.
const std::vector<CountryRow>& StateTable();

}  // namespace kv
