/*
 * Embeds the dictionary text at compile time and exposes it without its trailing NUL.
 */
#include "http/HeaderDictionary.h"

namespace {
constexpr char kText[] =
#include "http/header_dictionary.txt"
    ;
static_assert(sizeof(kText) - 1 == kHeaderDictionaryBytes, "the header dictionary is 1,620 bytes");
}  // namespace

std::string_view HeaderDictionary() { return {kText, sizeof(kText) - 1}; }
