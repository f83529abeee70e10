#pragma once
// The parent's password as the parental-control store keeps it.
//
//   old form  32 upper-case hex digits of the password's MD5, as older stores hold it
//             in their "Password" value: still accepted, never written again
//   new form  scrypt (OpenSSL) of the password with a random 16-byte salt, in the text
//             of common/SealedPassword.h, kept where only the store's writer reads it
#include <string>
#include <string_view>

#include "common/SealedPassword.h"

namespace kv {

// The new form of a password (a fresh salt every time); empty when the system gives
// no random bytes or no memory for it.
std::string MakePasswordHash(std::string_view password);
// True when the password is the one stored, in either form. Anything else stored (an
// empty value, the mark of a file that could not be read, damage) matches nothing.
bool PasswordMatches(std::string_view password, std::string_view stored);

}  // namespace kv
