/*
 * Tests the Winsock catalog functions that WinsockCatalog provides, each test inside its own
 * KV_ROOT. A fresh catalog holds four base entries, layered providers are installed, ordered and
 * removed, and name-space providers are listed and stored. Installs from two child processes must
 * never be seen half done. Enum uses two calls, a null buffer to learn the byte size and then a
 * buffer of that size, and Ids reduces the result to entry ids so orders can be compared.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Kvlsp/preload/WinsockCatalog.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace {

// Two provider ids that differ in every field.
const GUID kA = {0xA1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kB = {0xB2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

std::vector<WSAPROTOCOL_INFOW> Enum() {
  DWORD size = 0;
  int err = 0;
  // With no buffer the call must fail with 10055 and write the bytes needed into size.
  EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10055);
  std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
  int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
  EXPECT_EQ(n, static_cast<int>(all.size()));
  return all;
}

// While writers change the catalog, the size learnt first may be too small by the
// second call: ask again.
std::vector<WSAPROTOCOL_INFOW> EnumWhileChanging() {
  // A negative result with 10055 means a writer grew the catalog between the two calls, so the
  // loop asks again until the second call succeeds.
  for (;;) {
    DWORD size = 0;
    int err = 0;
    WSCEnumProtocols(nullptr, nullptr, &size, &err);
    std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
    int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
    if (n >= 0) {
      all.resize(static_cast<size_t>(n));
      return all;
    }
    EXPECT_EQ(err, 10055);
  }
}

std::vector<DWORD> Ids() {
  std::vector<DWORD> ids;
  for (const auto& e : Enum()) ids.push_back(e.dwCatalogEntryId);
  return ids;
}

WSAPROTOCOL_INFOW Layered(const char* name) {
  WSAPROTOCOL_INFOW i{};
  i.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  // Each byte of name is widened on its own into szProtocol; the name must fit that array.
  for (size_t n = 0; name[n]; ++n) i.szProtocol[n] = static_cast<char16_t>(name[n]);
  return i;
}

TEST(WinsockCatalog, FreshCatalogAndProviders) {
  kvtest::KvRootScope root;
  // This setting holds for the whole process, so the test clears it again at its end.
  kvcatalog::SetBaseProviderPath("/opt/kv/lib/libkvws2.so");
  auto fresh = Enum();
  // TCP and UDP over IPv4, then over IPv6, each a base entry of the system's own family.
  struct Base {
    int family, type, protocol, addressSize;
    const char* name;
  };
  const Base bases[] = {{AF_INET, SOCK_STREAM, 6, 16, "Tcpip [TCP/IP]"},
                        {AF_INET, SOCK_DGRAM, 17, 16, "Tcpip [UDP/IP]"},
                        {AF_INET6, SOCK_STREAM, 6, 28, "Tcpip [TCP/IPv6]"},
                        {AF_INET6, SOCK_DGRAM, 17, 28, "Tcpip [UDP/IPv6]"}};
  ASSERT_EQ(fresh.size(), std::size(bases));
  for (size_t i = 0; i < std::size(bases); ++i) {
    SCOPED_TRACE(bases[i].name);
    EXPECT_EQ(fresh[i].iAddressFamily, bases[i].family);
    EXPECT_EQ(fresh[i].iSocketType, bases[i].type);
    EXPECT_EQ(fresh[i].iProtocol, bases[i].protocol);
    EXPECT_EQ(fresh[i].iMaxSockAddr, bases[i].addressSize);
    EXPECT_EQ(fresh[i].ProtocolChain.ChainLen, BASE_PROTOCOL);
    EXPECT_EQ(fresh[i].ProviderId, kvcatalog::kBaseProviderGuid);
    // Entry ids start at 1001 and follow the base order.
    EXPECT_EQ(fresh[i].dwCatalogEntryId, 1001u + i);
    EXPECT_EQ(kvcatalog::Narrow(fresh[i].szProtocol, WSAPROTOCOL_LEN), bases[i].name);
  }
  // A short buffer: 10055 and the size needed.
  DWORD size = sizeof(WSAPROTOCOL_INFOW);
  int err = 0;
  WSAPROTOCOL_INFOW one[1];
  EXPECT_EQ(WSCEnumProtocols(nullptr, one, &size, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10055);
  // size is raised to the bytes for all four entries even though the call failed.
  EXPECT_EQ(size, 4 * sizeof(WSAPROTOCOL_INFOW));
  // A protocol filter.
  int udp[] = {17, 0};
  size = 4 * sizeof(WSAPROTOCOL_INFOW);
  WSAPROTOCOL_INFOW four[4];
  // The filter is a zero-terminated protocol list: {17, 0} selects the two UDP entries, IPv4
  // first.
  EXPECT_EQ(WSCEnumProtocols(udp, four, &size, &err), 2);
  EXPECT_EQ(four[0].iProtocol, 17);
  EXPECT_EQ(four[1].iAddressFamily, AF_INET6);

  std::u16string pathA = kvcatalog::Widen("/opt/kv/lib/libKvlsp.so");
  WSAPROTOCOL_INFOW a = Layered("A");
  ASSERT_EQ(WSCInstallProvider(&kA, pathA.c_str(), &a, 1, &err), 0);
  // A second install with the same GUID is refused with 10022 and adds nothing.
  EXPECT_EQ(WSCInstallProvider(&kA, pathA.c_str(), &a, 1, &err), SOCKET_ERROR);  // the id is taken
  EXPECT_EQ(err, 10022);
  WSAPROTOCOL_INFOW b[2] = {Layered("B1"), Layered("B2")};
  std::u16string pathB = kvcatalog::Widen("/opt/other/libav.so");
  ASSERT_EQ(WSCInstallProvider(&kB, pathB.c_str(), b, 2, &err), 0);
  auto all = Enum();
  // There are 4 base entries, 1 from A and 2 from B. The new entries follow the bases, with ids
  // running on from 1005 to 1007.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[4].ProviderId, kA);
  EXPECT_EQ(all[4].dwCatalogEntryId, 1005u);
  EXPECT_EQ(all[6].dwCatalogEntryId, 1007u);

  WCHAR path[MAX_PATH];
  int len = 5;
  // A length of 5 is too short: the call fails with 10014 and sets len to 20, the 19 characters of
  // "/opt/other/libav.so" plus the terminator.
  EXPECT_EQ(WSCGetProviderPath(&kB, path, &len, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10014);
  EXPECT_EQ(len, 20);
  len = MAX_PATH;
  ASSERT_EQ(WSCGetProviderPath(&kB, path, &len, &err), 0);
  EXPECT_EQ(kvcatalog::Narrow(path, MAX_PATH), "/opt/other/libav.so");

  // Order: a permutation of every id, else refused and unchanged.
  struct Order {
    const char* name;
    std::vector<DWORD> ids;
    int rc;
  };
  // A new order must name every current id exactly once. A missing, repeated or unknown id is
  // refused with 10022, the catalog keeps its previous order, and expected tracks the last
  // accepted one.
  const Order orders[] = {
      {"reversed", {1007, 1006, 1005, 1004, 1003, 1002, 1001}, 0},
      {"missing one", {1001, 1002, 1003, 1004, 1005, 1006}, 10022},
      {"named twice", {1001, 1001, 1003, 1004, 1005, 1006, 1007}, 10022},
      {"unknown id", {1001, 1002, 1003, 1004, 1005, 1006, 9999}, 10022},
      {"head", {1005, 1001, 1002, 1003, 1004, 1006, 1007}, 0},
  };
  std::vector<DWORD> expected = Ids();
  for (auto o : orders) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(WSCWriteProviderOrder(o.ids.data(), static_cast<DWORD>(o.ids.size())), o.rc);
    if (o.rc == 0) expected = o.ids;
    EXPECT_EQ(Ids(), expected);
  }
  ASSERT_EQ(WSCDeinstallProvider(&kB, &err), 0);
  // Removing B drops both its entries, 1006 and 1007, and keeps the "head" order of the rest, with
  // 1005 first.
  EXPECT_EQ(Ids(), (std::vector<DWORD>{1005, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(WSCDeinstallProvider(&kB, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10022);
  // New ids never reuse old ones.
  ASSERT_EQ(WSCInstallProvider(&kB, pathB.c_str(), b, 1, &err), 0);
  // Ids up to 1007 were handed out, so the next is 1008 even though 1006 and 1007 are free again.
  EXPECT_EQ(Ids().back(), 1008u);
  kvcatalog::SetBaseProviderPath("");
}

TEST(WinsockCatalog, NameSpaces) {
  kvtest::KvRootScope root;
  DWORD size = 0;
  // With no name spaces installed the call fails and leaves size at 0.
  EXPECT_EQ(WSAEnumNameSpaceProvidersA(&size, nullptr), SOCKET_ERROR);
  EXPECT_EQ(size, 0u);
  std::u16string id = kvcatalog::Widen("Resolver one");
  std::u16string path = kvcatalog::Widen("/usr/lib/libns1.so");
  ASSERT_EQ(WSCInstallNameSpace(id.c_str(), path.c_str(), NS_DNS, 1, &kA), 0);
  EXPECT_EQ(WSCInstallNameSpace(id.c_str(), path.c_str(), NS_DNS, 1, &kA), SOCKET_ERROR);
  EXPECT_EQ(errno, 10022);
  std::u16string id2 = kvcatalog::Widen("Resolver two");
  ASSERT_EQ(WSCInstallNameSpace(id2.c_str(), path.c_str(), NS_DNS, 2, &kB), 0);
  size = 0;
  // With size 0 the call fails, and size becomes large enough for the two entries, as the buffer
  // allocated from it shows.
  EXPECT_EQ(WSAEnumNameSpaceProvidersA(&size, nullptr), SOCKET_ERROR);
  EXPECT_EQ(errno, 10014);
  std::vector<char> buffer(size);
  auto* list = reinterpret_cast<WSANAMESPACE_INFOA*>(buffer.data());
  ASSERT_EQ(WSAEnumNameSpaceProvidersA(&size, list), 2);
  EXPECT_EQ(list[0].NSProviderId, kA);
  EXPECT_STREQ(list[0].lpszIdentifier, "Resolver one");
  EXPECT_STREQ(list[1].lpszIdentifier, "Resolver two");
  EXPECT_EQ(list[1].dwVersion, 2u);
  // The layout another reader uses directly.
  auto entry = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine,
                                     std::string(kvcatalog::kParametersKey) + "\\NameSpace_Catalog5\\Catalog_Entries\\000000000001");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry->GetString("LibraryPath"), "/usr/lib/libns1.so");
  EXPECT_EQ(entry->GetValue("ProviderID")->data, std::string(reinterpret_cast<const char*>(&kA), 16));
  ASSERT_EQ(WSCUnInstallNameSpace(&kA), 0);
  // A second uninstall of the same id fails, and one name space remains.
  EXPECT_EQ(WSCUnInstallNameSpace(&kA), SOCKET_ERROR);
  size = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(WSAEnumNameSpaceProvidersA(&size, list), 1);
}

TEST(WinsockCatalogChild, Install) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  int err = 0;
  std::u16string path = kvcatalog::Widen("/opt/kv/lib/libKvlsp.so");
  for (int i = 0; i < 20; ++i) {
    GUID g = kA;
    // Data2 is 100 + i + 100 * writer, so writer 1 uses 200 to 219 and writer 2 uses 300 to 319,
    // and the two never collide.
    g.Data2 = static_cast<uint16_t>(100 + i + 100 * std::atoi(getenv("CATALOG_WRITER")));
    WSAPROTOCOL_INFOW e[3] = {Layered("x"), Layered("y"), Layered("z")};
    ASSERT_EQ(WSCInstallProvider(&g, path.c_str(), e, 3, &err), 0) << err;
  }
}

TEST(WinsockCatalog, WritersAndReaderInProcesses) {
  kvtest::KvRootScope root;
  int a = kvtest::SpawnSelf("WinsockCatalogChild.Install", {{"CATALOG_WRITER", "1"}});
  int b = kvtest::SpawnSelf("WinsockCatalogChild.Install", {{"CATALOG_WRITER", "2"}});
  // The reader never sees half of a change: entries come in threes.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // While writer a runs, for at most 60 seconds, the parent keeps enumerating. Every install adds
  // three entries, so each count must be 4 plus a multiple of 3.
  while (::waitpid(a, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    auto all = EnumWhileChanging();
    ASSERT_EQ((all.size() - 4) % 3, 0u) << all.size();
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kvtest::WaitChild(b, std::chrono::seconds(60)), 0);
  // That is 4 base entries plus 2 writers times 20 installs times 3 entries, 124 in all.
  EXPECT_EQ(Enum().size(), 4u + 2 * 20 * 3);
  std::vector<DWORD> ids = Ids();
  std::sort(ids.begin(), ids.end());
  // After sorting, unique finding no neighbours alike shows that no id was handed out twice across
  // the writers.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
