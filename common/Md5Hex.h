#pragma once
// MD5 (RFC 1321) digests written as 32 upper-case hexadecimal digits, two per digest
// byte in order: the form of the parental-control password, the store's integrity
// value, the antivirus file list and the proxy's reference-page digests.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kMd5HexLength = 32;

// The digest of the bytes as 32 upper-case hex digits.
std::string Md5Hex(const void* data, size_t length);
std::string Md5Hex(std::string_view bytes);

// The same digest written into `out` (33 bytes: the digits and a closing zero).
// It has no failure.
void MakePasswordDigest(const void* data, size_t length, char (&out)[kMd5HexLength + 1]);

}  // namespace kv
