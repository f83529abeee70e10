/*
 * Hashes the bytes through the md5.h Init/Update/Final calls and writes each digest byte as two
 * upper-case hex digits, high nibble first (0xA7 gives "A7"). Both Md5Hex overloads go through
 * MakePasswordDigest.
 */
#include "common/Md5Hex.h"

#include <md5.h>

#include <cstdint>
#include <cstring>

namespace kv {

void MakePasswordDigest(const void* data, size_t length, char (&out)[kMd5HexLength + 1]) {
  static const char kDigits[] = "0123456789ABCDEF";
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, static_cast<const uint8_t*>(data), length);
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  out[kMd5HexLength] = '\0';
}

std::string Md5Hex(const void* data, size_t length) {
  char out[kMd5HexLength + 1];
  MakePasswordDigest(data, length, out);
  return std::string(out, kMd5HexLength);
}

std::string Md5Hex(std::string_view bytes) { return Md5Hex(bytes.data(), bytes.size()); }

}  // namespace kv
