#pragma once
// What the provider's rules ask of the system: error texts, the user, the local time,
// named events, the Windows version the product sees, and the running programs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text of an error number: a Winsock code (10000 and up, 996, 997) gives its name
// and a short description; any other number is taken as an errno value.
std::string ErrorText(int code);
// The effective user's login name; empty when it cannot be learnt.
std::string UserName();
// The local time of the product's clock as "d.m.yyyy h:m:s", no leading zeros.
std::string LocalTimeStamp();
// True when a named event of that name exists.
bool NamedEventExists(std::string_view name);
// True when the product sees Windows NT 4.0 or NT 3.51.
bool IsOldSystem();
// The program file names (without folder) of the running processes (on the older
// systems through CPsApiDll).
std::vector<std::string> RunningPrograms();
