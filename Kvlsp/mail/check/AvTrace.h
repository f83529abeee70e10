#pragma once
// The mail check's trace: one line per record in "AvCheck.log" of the provider's log
// folder, when that folder exists. It never holds mail text, user names or passwords.
#include <string_view>

void AvTrace(std::string_view text);
