#pragma once
// Inside the product socket failures keep their Winsock numbers; this is the one
// place where errno becomes one of them.
#include "platform/Export.h"

namespace kv {

enum WinsockError : int {
#define WINSOCK_ERROR(label, value) label = value,
#include "platform/WinsockErrors.def"
#undef WINSOCK_ERROR
};

// "WSAECONNRESET" for 10054; "unknown" for a number not in the table.
KV_PLATFORM_API const char* WinsockErrorName(int code);

// Maps an errno value to its Winsock code. An errno without a mapping is noted once per
// value (kv::Notice: stderr, or the program's log) and becomes WSASYSCALLFAILURE.
KV_PLATFORM_API int WinsockErrorFromErrno(int err);

}  // namespace kv
