#pragma once
// Wide (UTF-16) texts of the Winsock records and UTF-8 text.
#include <cstddef>
#include <string>

// The text up to its first zero (at most `max` units) as UTF-8.
std::string NarrowText(const char16_t* text, size_t max);
std::u16string WidenText(const std::string& text);
