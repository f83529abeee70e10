#pragma once
// The countries of the welcome dialog's list, in the order shown.
#include <vector>

namespace kv {

struct CountryRow {
  const char* code;  // two letters; "XX" is the "--Country--" row
  const char* name;
};

const std::vector<CountryRow>& CountryTable();

}  // namespace kv
