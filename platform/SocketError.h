#pragma once
// Socket failures as std::error_code values whose numbers are Winsock codes
// (10035, 10054, 10061 ...), so that the product's code can branch on them as it did.
#include <system_error>

#include "platform/Export.h"

namespace kv {

// The category of Winsock codes; message() gives the code's name ("WSAECONNRESET").
KV_PLATFORM_API const std::error_category& WinsockCategory();

// An error code of the Winsock category. `code` must not be 0.
KV_PLATFORM_API std::error_code MakeWinsockError(int code);

// errno of the socket call just made, as a Winsock error code (through
// WinsockErrorFromErrno, the one mapping).
KV_PLATFORM_API std::error_code LastSocketError();

// A Winsock error code for an errno value other than 0.
KV_PLATFORM_API std::error_code SocketErrorFromErrno(int err);

}  // namespace kv
