/*
 * Creates and checks the parent's password. MakePasswordHash fills a PasswordHashForm with the
 * fixed costs and a salt from getrandom, derives the key with scrypt and formats the result.
 * PasswordMatches compares an old-form digest directly. For the new form it parses the stored
 * text, derives again with that text's own costs and salt, and compares the two keys.
 */
#include "common/ParentalPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/Md5Hex.h"

namespace kv {
namespace {

// The cost of new hashes: 2^15 rounds of 8 blocks, 32 MiB of memory, about a tenth of a
// second.
constexpr unsigned kLogN = 15;
constexpr unsigned kR = 8;
constexpr unsigned kP = 1;

bool Derive(std::string_view password, const PasswordHashForm& f, unsigned char* key) {
  const uint64_t n = 1ull << f.log_n;
  // The memory limit handed to scrypt is 128·r·(N+p+2) bytes plus 1 MiB of slack. With the new
  // costs that is 128·8·(32768+1+2) = 33,557,504 bytes, plus 1 MiB.
  const uint64_t memory = 128ull * f.r * (n + f.p + 2) + (1u << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), f.salt.data(), f.salt.size(), n, f.r, f.p, memory, key,
                        PasswordHashForm::kKeyBytes) == 1;
}

}  // namespace

std::string MakePasswordHash(std::string_view password) {
  PasswordHashForm f;
  f.log_n = kLogN;
  f.r = kR;
  f.p = kP;
  size_t got = 0;
  while (got < f.salt.size()) {
    const ssize_t n = ::getrandom(f.salt.data() + got, f.salt.size() - got, 0);
    // An interrupted call is retried. A zero or failing read gives the empty text, so no hash is
    // ever made with a partial salt.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  if (!Derive(password, f, f.key.data())) return {};
  return FormatPasswordHash(f);
}

bool PasswordMatches(std::string_view password, std::string_view stored) {
  if (IsOldPasswordDigest(stored)) return Md5Hex(password) == stored;
  auto f = ParsePasswordHash(stored);
  if (!f) return false;
  unsigned char key[PasswordHashForm::kKeyBytes] = {};
  if (!Derive(password, *f, key)) return false;
  // CRYPTO_memcmp takes the same time whichever byte differs.
  return CRYPTO_memcmp(key, f->key.data(), sizeof key) == 0;
}

}  // namespace kv
