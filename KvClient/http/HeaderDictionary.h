#pragma once
// The preset dictionary of the compressed header frames (header_dictionary.txt).
#include <string_view>

constexpr size_t kHeaderDictionaryBytes = 1620;

std::string_view HeaderDictionary();
