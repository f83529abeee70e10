#pragma once
// The user interface's string table, by the numbers the program's code uses.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kv {

// The text of string `id`; empty for a number the table does not hold.
std::string LoadResString(uint32_t id);

// Fills a text's placeholders in order: each "%s" or "%d" takes the next argument (as
// text; numbers are turned into text by the caller), "%%" gives "%". Placeholders past
// the last argument become empty; nothing in an argument is read as a placeholder.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// LoadResString(id) formatted as above.
std::string FormatResString(uint32_t id, std::initializer_list<std::string_view> args);

}  // namespace kv
