#pragma once
// The program's scatter/gather buffers (WSABUF arrays): join, fill, measure, and an
// owned set of buffers of the same sizes to receive into.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"

// Appends the bytes of every buffer, in order, to `out`.
void AppendWsaBufs(const WSABUF* buffers, DWORD count, std::string& out);
// Copies `text` into the buffers in order, as far as they hold; stores the count copied
// in *copied (when given) and returns it.
DWORD CopyToWsaBufs(WSABUF* buffers, DWORD count, DWORD* copied, std::string_view text);
inline DWORD ScatterText(WSABUF* buffers, DWORD count, DWORD* copied, std::string_view text) {
  return CopyToWsaBufs(buffers, count, copied, text);
}
// Total length of the buffers in bytes.
size_t GetWsaBufsLength(const WSABUF* buffers, DWORD count);

class CWsaBufList {
 public:
  CWsaBufList(const WSABUF* buffers, DWORD count);

  WSABUF* Buffers() { return buffers_.data(); }
  DWORD Count() const { return static_cast<DWORD>(buffers_.size()); }
  // The first `received` bytes, across the buffers in order; a receive fills the
  // buffers only as far as it got bytes, and the rest is not data.
  std::string ToString(size_t received) const;

 private:
  std::vector<WSABUF> buffers_;
  std::vector<std::unique_ptr<char[]>> storage_;
};
