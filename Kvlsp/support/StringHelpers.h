#pragma once
// Small text helpers of the provider's rules.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A copy with every byte passed through tolower.
std::string ToLower(std::string_view s);
// Compares the lower-case copies byte by byte as unsigned values: -1, 0 or 1.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualNoCase(std::string_view a, std::string_view b);
// Removes leading and trailing white space from the string itself; returns a copy.
std::string Trim(std::string& s);
void TrimEach(std::vector<std::string>& list);
// True as soon as the predicate fails for some pair (element of `a`, element of `b`),
// `a` in the outer loop; false when it holds for every pair or a list is empty.
bool AnyPairFails(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  const std::function<bool(const std::string&, const std::string&)>& pred);
