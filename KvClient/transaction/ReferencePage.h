#pragma once
// A similar page from the browser's cache that a transaction holds: its body, the
// source of the dictionaries of the answer's units, and the MD5 digest of the body
// (32 upper-case hexadecimal digits) by which the request names it to the server.
#include <string>

#include "system/ByteBuffer.h"

struct ReferencePage {
  static constexpr uint32_t kInitialCapacity = 16384;

  std::string url;
  ByteBuffer body{kInitialCapacity};
  std::string digest;
};
