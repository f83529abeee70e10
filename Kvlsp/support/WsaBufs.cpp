/*
 * Moves bytes between WSABUF arrays and strings, in array order. CWsaBufList owns fresh storage
 * matching a caller's buffer sizes, so a receive can be taken there and read back as one string.
 */
#include "WsaBufs.h"

#include <algorithm>
#include <cstring>

void AppendWsaBufs(const WSABUF* buffers, DWORD count, std::string& out) {
  // A null array or a null buffer adds nothing; each other buffer contributes len bytes as given.
  for (DWORD i = 0; buffers != nullptr && i < count; ++i) {
    if (buffers[i].buf != nullptr) out.append(buffers[i].buf, buffers[i].len);
  }
}

DWORD CopyToWsaBufs(WSABUF* buffers, DWORD count, DWORD* copied, std::string_view text) {
  size_t done = 0;
  // Copying stops when the text is used up. For example, buffers of 4 and 10 with 6 bytes of text
  // get 4 and 2, and 6 is returned.
  for (DWORD i = 0; buffers != nullptr && i < count && done < text.size(); ++i) {
    if (buffers[i].buf == nullptr) continue;
    const size_t n = std::min<size_t>(buffers[i].len, text.size() - done);
    std::memcpy(buffers[i].buf, text.data() + done, n);
    done += n;
  }
  if (copied != nullptr) *copied = static_cast<DWORD>(done);
  return static_cast<DWORD>(done);
}

size_t GetWsaBufsLength(const WSABUF* buffers, DWORD count) {
  size_t total = 0;
  for (DWORD i = 0; buffers != nullptr && i < count; ++i) total += buffers[i].len;
  return total;
}

CWsaBufList::CWsaBufList(const WSABUF* buffers, DWORD count) {
  for (DWORD i = 0; buffers != nullptr && i < count; ++i) {
    // A zero-length buffer still gets one byte, so its pointer is non-null.
    storage_.push_back(std::make_unique<char[]>(buffers[i].len == 0 ? 1 : buffers[i].len));
    buffers_.push_back(WSABUF{buffers[i].len, storage_.back().get()});
  }
}

std::string CWsaBufList::ToString(size_t received) const {
  std::string out;
  for (const WSABUF& b : buffers_) {
    // Gathering stops once received bytes are collected; the last buffer used gives only the
    // remainder.
    if (out.size() >= received) break;
    out.append(b.buf, std::min<size_t>(b.len, received - out.size()));
  }
  return out;
}
