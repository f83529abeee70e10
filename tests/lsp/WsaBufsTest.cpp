/*
 * Checks the WSABUF helpers against small scattered buffers: appending their contents to a string,
 * totalling their lengths, scattering text across them in order, and wrapping them in a
 * CWsaBufList whose ToString stops at a given byte count. Each buffer points into a std::string,
 * so results are read back from the strings themselves.
 */
#include "Kvlsp/support/WsaBufs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The WSABUFs point into each string's own storage, so writes through a buffer change that string;
// the strings must not be resized while the buffers are in use.
std::vector<WSABUF> Buffers(std::vector<std::string>& storage) {
  std::vector<WSABUF> b;
  for (auto& s : storage) b.push_back(WSABUF{static_cast<uint32_t>(s.size()), s.data()});
  return b;
}

TEST(WsaBufs, JoinScatterAndLength) {
  std::vector<std::string> parts = {"ab", "", "cde", "f"};
  auto b = Buffers(parts);
  // The leading "0" shows that AppendWsaBufs appends to the string rather than replacing it.
  std::string joined = "0";
  AppendWsaBufs(b.data(), static_cast<DWORD>(b.size()), joined);
  EXPECT_EQ(joined, "0abcdef");
  EXPECT_EQ(GetWsaBufsLength(b.data(), static_cast<DWORD>(b.size())), 6u);

  struct Case {
    const char* text;
    DWORD copied;
    const char* after;
  };
  // Worked case: "XYZ" fills "ab" with XY, passes over the empty buffer and puts Z into the first
  // byte of "cde"; "1234567" stops at 6, the total space of the buffers.
  const Case cases[] = {{"", 0, "ab|cde|f"}, {"XY", 2, "XY|cde|f"}, {"XYZ", 3, "XY|Zde|f"},
                        {"123456", 6, "12|345|6"}, {"1234567", 6, "12|345|6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> p = {"ab", "", "cde", "f"};
    auto bb = Buffers(p);
    // Starting at 99 shows the count is written even when nothing is copied.
    DWORD copied = 99;
    EXPECT_EQ(ScatterText(bb.data(), static_cast<DWORD>(bb.size()), &copied, c.text), c.copied);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(p[0] + "|" + p[2] + "|" + p[3], c.after);
  }
  // With no buffers, nothing is copied and a null count pointer is accepted.
  EXPECT_EQ(CopyToWsaBufs(nullptr, 0, nullptr, "x"), 0u);
}

TEST(WsaBufs, ListGivesOnlyTheReceivedBytes) {
  std::vector<std::string> parts = {"....", "......"};
  auto b = Buffers(parts);
  CWsaBufList list(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(GetWsaBufsLength(list.Buffers(), list.Count()), 10u);
  // The list's buffers are not the caller's, so the list works on storage of its own.
  EXPECT_NE(list.Buffers()[0].buf, b[0].buf);
  // Stale bytes in the buffers beyond the count are not data.
  std::string garbage(10, '#');
  CopyToWsaBufs(list.Buffers(), list.Count(), nullptr, garbage);
  CopyToWsaBufs(list.Buffers(), list.Count(), nullptr, "+OK\r\n");
  // Ten '#' and then the five-byte reply are written; ToString(n) yields only the first n bytes,
  // while ToString(100) is capped by the ten bytes of space and so brings back five stale '#'.
  for (size_t n : {0u, 3u, 4u, 5u}) EXPECT_EQ(list.ToString(n), std::string("+OK\r\n").substr(0, n)) << n;
  EXPECT_EQ(list.ToString(100), "+OK\r\n#####");
}

}  // namespace
