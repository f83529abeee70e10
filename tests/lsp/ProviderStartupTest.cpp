/*
 * Checks how the layered provider's WSPStartup reacts to different catalogs, next-provider
 * libraries and environment switches, and how starts and clean-ups are counted. Each row of kRows
 * describes one start: the catalog builder, the entry a socket is then made on, environment
 * variables, whether the harness offers WPUCompleteOverlappedRequest, and the expected start and
 * socket codes. ProviderStartup.Table spawns one child process per row, passing the row index in
 * KVLSP_ROW, and the child runs ProviderStartupChild.Row. Each row's environment and loaded
 * libraries therefore stay in its own process. The remaining tests run in-process against a
 * Harness and the recording TestBase log.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kvlsp/include/WinsockSpi.h"
#include "ProviderTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kvlsp_test {
namespace {

// One table case; socketError is checked only when the start returned startResult 0.
struct Row {
  const char* name;
  // Builder the child calls to get the catalog it hands to the harness.
  std::vector<Entry> (*catalog)();
  DWORD socketEntry;
  // Set with overwrite in the child before the harness is built and the provider started.
  std::vector<std::pair<const char*, const char*>> env;
  // False builds the harness without WPUCompleteOverlappedRequest, which the last row expects to
  // fail the start.
  bool withComplete;
  int startResult;
  int socketError;  // 0: the socket is made
};

// These adapters let rows name catalog builders as plain function pointers; a pointer to
// StandardCatalog itself could not carry its default argument.
std::vector<Entry> Standard() { return StandardCatalog(); }
// Only the base TCP entry: the provider's own layered entry kOwnId is absent.
std::vector<Entry> NoSelf() { return {BaseEntry(kBaseTcpId, SOCK_STREAM, BaseLib())}; }
// The standard catalog plus a chain entry with id 2000 whose links are `chain`, served by the
// provider library.
std::vector<Entry> WithChain(std::vector<DWORD> chain) {
  auto c = StandardCatalog();
  c.push_back(ChainEntry(2000, kAvChainGuid, std::move(chain), ProviderLib()));
  return c;
}
std::vector<Entry> ChainWithoutSelf() { return WithChain({kBaseTcpId, kBaseUdpId}); }
std::vector<Entry> ChainEndingWithSelf() { return WithChain({kBaseTcpId, kOwnId}); }
// The link after the provider's own entry is 1999, an id no entry of this catalog carries.
std::vector<Entry> UnknownLink() { return WithChain({kOwnId, 1999}); }
std::vector<Entry> MissingLibrary() { return StandardCatalog("/nonexistent/libkvlsp_none.so"); }
std::vector<Entry> NoStartupExport() { return StandardCatalog(TestLibPath("libkvlsp_testlib.so")); }
std::vector<Entry> RelativePath() { return StandardCatalog("libkvlsp_testbase.so"); }
// The literal $KVLSP_TEST_DIR must stay unexpanded even though the row sets that variable to /tmp.
std::vector<Entry> EnvironmentPath() { return StandardCatalog("$KVLSP_TEST_DIR/libkvlsp_testbase.so"); }

// Only the first and last rows fail in WSPStartup itself; in every other row the start returns 0
// and the fault shows only when WSPSocket is called on socketEntry.
const Row kRows[] = {
    {"works", Standard, kChainId, {}, true, 0, 0},
    {"no own entry", NoSelf, kBaseTcpId, {}, true, 10091, 10091},
    {"chain without own entry", ChainWithoutSelf, 2000, {}, true, 0, 10091},
    {"chain ending with own entry", ChainEndingWithSelf, 2000, {}, true, 0, 10091},
    {"unknown link", UnknownLink, 2000, {}, true, 0, 10091},
    {"next library missing", MissingLibrary, kChainId, {}, true, 0, 10106},
    {"next library without WSPStartup", NoStartupExport, kChainId, {}, true, 0, 10106},
    {"relative next path", RelativePath, kChainId, {}, true, 0, 10107},
    {"environment in next path is not expanded", EnvironmentPath, kChainId, {{"KVLSP_TEST_DIR", "/tmp"}}, true, 0,
     10107},
    {"next start returns its error", Standard, kChainId, {{"KVLSP_BASE_RESULT", "10050"}}, true, 0, 10050},
    {"next table has a null entry", Standard, kChainId, {{"KVLSP_BASE_NULL_ENTRY", "1"}}, true, 0, 10104},
    {"next is 2.1, clean-up succeeds", Standard, kChainId, {{"KVLSP_BASE_VERSION", "0x0102"}}, true, 0, 10105},
    {"next is 2.1, clean-up fails", Standard, kChainId,
     {{"KVLSP_BASE_VERSION", "0x0102"}, {"KVLSP_BASE_CLEANUP_FAIL", "1"}}, true, 0, 10092},
    {"no WPUCompleteOverlappedRequest", Standard, kChainId, {}, false, 10092, 10091},
};

TEST(ProviderStartupChild, Row) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  // The row index comes from the environment the parent gave the spawned child.
  const Row& row = kRows[std::atoi(std::getenv("KVLSP_ROW"))];
  for (const auto& [k, v] : row.env) setenv(k, v, 1);
  Harness h(row.withComplete);
  h.SetCatalog(row.catalog());
  WSPPROC_TABLE table{};
  WSPDATA data{};
  EXPECT_EQ(h.Start(ProviderLib(), kOwnId, &table, &data), row.startResult);
  // Both version fields must read 2.2 whether or not the start succeeded.
  EXPECT_EQ(data.wVersion, kWinsockVersion22);
  EXPECT_EQ(data.wHighVersion, kWinsockVersion22);
  // A failed start must leave the caller's table unfilled.
  if (row.startResult != 0) {
    EXPECT_EQ(table.lpWSPSocket, nullptr);
    return;
  }
  // A copy of the catalog record of the entry under test is passed as the protocol info.
  WSAPROTOCOL_INFOW info = h.FindEntry(row.socketEntry)->info;
  int err = 0;
  SOCKET s = table.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
  if (row.socketError == 0) {
    EXPECT_NE(s, INVALID_SOCKET) << err;
  } else {
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(err, row.socketError);
  }
  // Clean-up must succeed even after a socket failure, balancing the one start.
  EXPECT_EQ(table.lpWSPCleanup(&err), 0);
}

// All children are spawned before any is waited on, so rows may run at the same time; each then
// gets up to 60 seconds, and SCOPED_TRACE names the row whose exit is not 0.
TEST(ProviderStartup, Table) {
  std::vector<int> pids;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    pids.push_back(kvtest::SpawnSelf("ProviderStartupChild.Row", {{"KVLSP_ROW", std::to_string(i)}}));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(kvtest::WaitChild(pids[i], std::chrono::seconds(60)), 0);
  }
}

// Two starts fill identical tables; the first clean-up only lowers the count, the second tears
// down.
TEST(ProviderStartup, SecondStartCountsAndRefills) {
  Harness h;
  h.SetCatalog(StandardCatalog());
  TestBase base;
  WSPPROC_TABLE first{}, second{};
  ASSERT_EQ(h.Start(ProviderLib(), kOwnId, &first), 0);
  ASSERT_EQ(h.Start(ProviderLib(), kOwnId, &second), 0);
  // Both tables must hold the same entry points byte for byte.
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  WSAPROTOCOL_INFOW info = h.FindEntry(kChainId)->info;
  int err = 0;
  // One next provider per entry, however many sockets.
  std::vector<SOCKET> sockets;
  for (int i = 0; i < 100; ++i) {
    SOCKET s = first.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    sockets.push_back(s);
  }
  // The 100 sockets on one chain entry started the base provider once, counted by log lines
  // beginning "startup ".
  EXPECT_EQ(base.Count("startup "), 1u);
  auto handles = h.ModifiedHandles();
  size_t own = 0;
  for (const auto& [id, handle] : handles) {
    if (id == kOwnId) ++own;
  }
  // Each socket registers one modified handle under the provider's own id.
  EXPECT_EQ(own, 100u);
  for (SOCKET s : sockets) EXPECT_EQ(first.lpWSPCloseSocket(s, &err), 0);
  // The first clean-up only counts.
  EXPECT_EQ(first.lpWSPCleanup(&err), 0);
  SOCKET s = first.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
  EXPECT_NE(s, INVALID_SOCKET);
  // This clean-up balances the second start, so the base logs exactly one cleanup.
  EXPECT_EQ(first.lpWSPCleanup(&err), 0);
  EXPECT_EQ(base.Count("cleanup"), 1u);
  // Torn down: the socket left open was closed by the clean-up.
  EXPECT_GE(base.CountLines("close " + std::to_string(s)), 1u);
  // After teardown sockets fail with the same code as a start without an own entry.
  EXPECT_EQ(first.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err), INVALID_SOCKET);
  EXPECT_EQ(err, 10091);
  // No start is left for a third clean-up to balance.
  EXPECT_EQ(first.lpWSPCleanup(&err), SOCKET_ERROR);
  // And a new start builds everything again.
  ASSERT_EQ(h.Start(ProviderLib(), kOwnId, &first), 0);
  EXPECT_NE(first.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err), INVALID_SOCKET);
  // The restart starts the base again, raising its count to 2.
  EXPECT_EQ(base.Count("startup "), 2u);
  first.lpWSPCleanup(&err);
}

// A start that fails for a missing own entry leaves no count behind.
TEST(ProviderStartup, FailedStartLeavesNothingBehind) {
  Harness h;
  h.SetCatalog(NoSelf());
  WSPPROC_TABLE table{};
  EXPECT_EQ(h.Start(ProviderLib(), kOwnId, &table), 10091);
  EXPECT_EQ(table.lpWSPSocket, nullptr);
  // The next start builds from scratch.
  h.SetCatalog(StandardCatalog());
  ASSERT_EQ(h.Start(ProviderLib(), kOwnId, &table), 0);
  WSAPROTOCOL_INFOW info = h.FindEntry(kChainId)->info;
  int err = 0;
  SOCKET s = table.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
  EXPECT_NE(s, INVALID_SOCKET) << err;
  EXPECT_EQ(table.lpWSPCloseSocket(s, &err), 0);
  EXPECT_EQ(table.lpWSPCleanup(&err), 0);
  // One clean-up matched the one successful start.
  EXPECT_EQ(table.lpWSPCleanup(&err), SOCKET_ERROR);
}

// The chain runs own entry, then the layered kAvId from the test layer library, then base TCP.
TEST(ProviderStartup, ThreeLinkChain) {
  Harness h;
  auto catalog = StandardCatalog();
  catalog.push_back(LayeredEntry(kAvId, kAvGuid, TestLibPath("libkvlsp_testlayer.so")));
  catalog.push_back(ChainEntry(kAvChainId, kAvChainGuid, {kOwnId, kAvId, kBaseTcpId}, ProviderLib()));
  h.SetCatalog(catalog);
  TestBase base;
  WSPPROC_TABLE table{};
  ASSERT_EQ(h.Start(ProviderLib(), kOwnId, &table), 0);
  WSAPROTOCOL_INFOW info = h.FindEntry(kAvChainId)->info;
  // A marker the base log must show on the socket call.
  info.dwProviderReserved = 5;
  int err = 0;
  SOCKET s = table.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
  ASSERT_NE(s, INVALID_SOCKET) << err;
  // RTLD_NOLOAD returns only the copy already loaded through the provider, never loading a new
  // one.
  void* layer = dlopen(TestLibPath("libkvlsp_testlayer.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(layer, nullptr);
  auto startedWith = reinterpret_cast<DWORD (*)()>(dlsym(layer, "testlayer_started_with"));
  // The middle link gets the caller's record, the base its own.
  EXPECT_EQ(startedWith(), kAvChainId);
  EXPECT_EQ(base.Count("startup 1001"), 1u);
  // A layered next provider gets the caller's record for its sockets too.
  EXPECT_EQ(base.Count("socket 1012 reserved 5 flags 1"), 1u) << base.Log();
  EXPECT_EQ(table.lpWSPCloseSocket(s, &err), 0);
  table.lpWSPCleanup(&err);
  dlclose(layer);
}

}  // namespace
}  // namespace kvlsp_test
