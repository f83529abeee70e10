// The catalog walkers and the layered provider's installation, on the catalog of a
// private KV_ROOT (and, run as root, of a machine-wide install that other users read).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "KvUi/settings/lsp/CLayeredProviderEntry.h"
#include "KvUi/settings/lsp/CProtocolCatalog.h"
#include "KvUi/settings/lsp/LayeredProviderInstaller.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::RegistryHive;
using kv::RegistryKey;

// Provider ids for an extra base provider, for a foreign layered entry, and for the chains that
// foreign provider installs over the bases.
const GUID kOtherBase = {0x0C0FFEE0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kForeign = {0xF0F0F0F0, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kForeignChain = {0xF0F0F0F1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

// Joins KV_BINARY_DIR and a relative path with a slash, with no normalising, so "bin" becomes
// "<KV_BINARY_DIR>/bin".
std::string Build(const std::string& rel) { return std::string(KV_BINARY_DIR) + "/" + rel; }
// Passes the full array length WSAPROTOCOL_LEN + 1, terminator slot included, so a name of the
// full 255 characters is read whole.
std::string Name(const WSAPROTOCOL_INFOW& e) { return kvcatalog::Narrow(e.szProtocol, WSAPROTOCOL_LEN + 1); }
// Gives an empty string when WSCGetProviderPath reports failure, so a later comparison with an
// expected path fails instead of reading an unfilled buffer; len goes in as the buffer size in
// characters.
std::string PathOf(const GUID& id) {
  WCHAR path[MAX_PATH]{};
  int len = MAX_PATH, err = 0;
  return WSCGetProviderPath(&id, path, &len, &err) == 0 ? kvcatalog::Narrow(path, MAX_PATH) : "";
}

// EXPECT rather than ASSERT because the helper returns a value; on failure the test continues with
// whatever the enumeration filled in.
std::vector<WSAPROTOCOL_INFOW> All() {
  std::vector<WSAPROTOCOL_INFOW> all;
  EXPECT_TRUE(kv::EnumProviders(all));
  return all;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& e : All()) names.push_back(Name(e));
  return names;
}

// Clamps ChainLen to 0..7 so a negative or oversized length never reads past ChainEntries: a
// length of 40 yields seven links, and a layered entry (length 0) yields none.
std::vector<DWORD> Chain(const WSAPROTOCOL_INFOW& e) {
  return {e.ProtocolChain.ChainEntries, e.ProtocolChain.ChainEntries + std::clamp(e.ProtocolChain.ChainLen, 0, 7)};
}

// The stored entries and their order, byte for byte.
std::string CatalogBytes() {
  // Returns the packed catalog as stored, or an empty string when the key or the
  // PackedCatalogItems value is absent. The removal test relies on that empty result to see that
  // the stored catalog was dropped.
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, std::string(kvcatalog::kParametersKey) + "\\Protocol_Catalog9");
  if (!key.ok()) return "";
  auto v = key->GetValue("PackedCatalogItems");
  return v.ok() ? v->data : "";
}

// Builds a TCP over IPv4 stream record whose service flags include XP1_IFS_HANDLES plus other
// bits, so the tests can see that chains drop only that flag. At most seven links fit. A name is
// cut to WSAPROTOCOL_LEN characters, and the zeroed record keeps its terminator.
WSAPROTOCOL_INFOW Record(const std::string& name, int chainLength, std::vector<DWORD> links = {}) {
  WSAPROTOCOL_INFOW r{};
  r.dwServiceFlags1 = XP1_IFS_HANDLES | 0x66;
  r.ProtocolChain.ChainLen = chainLength;
  for (size_t i = 0; i < links.size(); ++i) r.ProtocolChain.ChainEntries[i] = links[i];
  r.iAddressFamily = 2;
  r.iSocketType = 1;
  r.iProtocol = 6;
  std::u16string wide = kvcatalog::Widen(name);
  std::memcpy(r.szProtocol, wide.data(), std::min<size_t>(wide.size(), WSAPROTOCOL_LEN) * sizeof(WCHAR));
  return r;
}

// An ASSERT inside a void helper returns only from the helper. The test is marked failed, but the
// caller goes on to its own checks, and the streamed err shows the installer's error code.
void Install(const GUID& id, const std::string& path, const std::vector<WSAPROTOCOL_INFOW>& records) {
  int err = 0;
  std::u16string wide = kvcatalog::Widen(path);
  ASSERT_EQ(WSCInstallProvider(&id, wide.c_str(), records.data(), static_cast<DWORD>(records.size()), &err), 0) << err;
}

// Catalog id of the layered entry (chain length LAYERED_PROTOCOL) of the given provider, or 0 when
// there is none; the tests read 0 as "not installed".
DWORD IdOf(const GUID& id) {
  for (const auto& e : All()) {
    if (e.ProviderId == id && e.ProtocolChain.ChainLen == LAYERED_PROTOCOL) return e.dwCatalogEntryId;
  }
  return 0;
}

// Each test gets its own KvRootScope, and with it a private catalog that starts as the four base
// entries.
class LspInstallTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order before this body runs, so root is ready here. The
  // provider path is made canonical so it compares equal with the path the installer stores.
  LspInstallTest() {
    bin = Build("bin");
    provider = fs::weakly_canonical(Build("lib/libKvlsp.so")).string();
    avLayer = Build("tests/libkvlsp_testlayer.so");
    kv::SetProviderOrderLibraries(Build("lib/libkvws2.so"), root.path() / "lib" / "libSpOrder.so");
  }
  // Resets the process-wide UUID hook and order libraries, so a failing UUID source or a changed
  // library pair set by one test does not reach the next.
  ~LspInstallTest() override {
    kv::SetUuidSource(nullptr);
    kv::SetProviderOrderLibraries({}, {});
  }

  // The antivirus layer as its own component installs it: its entry and "KvAvLSP "
  // chains over every base, at the head.
  void AddAntivirusLayer() {
    // Installs the layered entry first, because its catalog id becomes the first link of every
    // chain built below.
    Install(kv::kAntivirusProviderGuid, avLayer, {Record("KvAvLSP", LAYERED_PROTOCOL)});
    DWORD av = IdOf(kv::kAntivirusProviderGuid);
    auto all = All();
    kv::CatalogMap map;
    std::vector<DWORD> ids;
    for (const auto& e : all) {
      if (e.ProtocolChain.ChainLen == 1) ids.push_back(e.dwCatalogEntryId);
      // The map holds pointers into all, so all must not grow or be destroyed before
      // InstallChainsForIds has used them.
      map[e.dwCatalogEntryId] = &e;
    }
    // Only entries with chain length 1 (the bases) are in ids, so one chain is made per base.
    // MoveChainsFirst then puts the chains over av ahead of every other entry.
    ASSERT_EQ(kv::InstallChainsForIds(ids, map, avLayer, av, "KvAvLSP "), 0);
    ASSERT_TRUE(kv::MoveChainsFirst(av));
  }

  kvtest::KvRootScope root;
  fs::path bin;
  std::string provider;
  std::string avLayer;
};

TEST_F(LspInstallTest, WalkersKeepTheirSnapshotUntilRefreshed) {
  kv::CProtocolCatalog catalog;
  // The first enumeration takes a snapshot: four entries. Later calls without true return that
  // snapshot unchanged, even after two more bases are installed, until a refresh reads six.
  ASSERT_EQ(catalog.EnumProtocols(), 0);
  EXPECT_EQ(catalog.Count(), 4u);  // TCP and UDP over IPv4 and IPv6
  Install(kOtherBase, "/usr/lib/other-base.so", {Record("Other [TCP]", 1), Record("Other [UDP]", 1)});
  EXPECT_EQ(catalog.EnumProtocols(), 0);
  EXPECT_EQ(catalog.Count(), 4u);
  EXPECT_EQ(catalog.EnumProtocols(true), 0);
  ASSERT_EQ(catalog.Count(), 6u);
  EXPECT_EQ(Name(catalog[5]), "Other [UDP]");
  catalog.Free();
  EXPECT_EQ(catalog.Count(), 0u);

  // Namespace providers, and their library looked up in the registry as stored.
  const GUID a = {0xAAAA, 1, 1, {1}}, b = {0xBBBB, 2, 2, {2}}, none = {0xCCCC, 3, 3, {3}};
  // Two name-space providers for NS_DNS; the catalog lists them in the order they were installed.
  ASSERT_EQ(WSCInstallNameSpace(u"Resolver A", u"/opt/a/libnsa.so", NS_DNS, 1, &a), 0);
  ASSERT_EQ(WSCInstallNameSpace(u"Resolver B", u"/opt/b/libnsb.so", NS_DNS, 1, &b), 0);
  ASSERT_EQ(catalog.EnumNameSpaces(), 0);
  ASSERT_EQ(catalog.NameSpaces().Count(), 2u);
  EXPECT_EQ(catalog.NameSpaces().Identifier(0), "Resolver A");
  EXPECT_EQ(catalog.NameSpaces().Identifier(1), "Resolver B");
  EXPECT_TRUE(catalog.NameSpaces()[1].NSProviderId == b);
  EXPECT_EQ(kv::GetNameSpaceProviderPath(b), "/opt/b/libnsb.so");
  // A GUID with no stored entry yields an empty path rather than an error.
  EXPECT_EQ(kv::GetNameSpaceProviderPath(none), "");

  // A stored path must be a string that ends with its zero, of at most 2048 bytes.
  auto entries = RegistryKey::Open(RegistryHive::LocalMachine,
                                   std::string(kvcatalog::kParametersKey) + "\\NameSpace_Catalog5\\Catalog_Entries");
  ASSERT_TRUE(entries.ok());
  auto names = entries->SubKeyNames();
  ASSERT_TRUE(names.ok() && names->size() == 2u);
  // The cases rely on the first sub-key being Resolver A's entry, since each case's result is
  // checked through GetNameSpaceProviderPath(a).
  auto first = entries->OpenSubKey((*names)[0]);
  ASSERT_TRUE(first.ok());
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    std::string expected;
  } const cases[] = {
      {"terminated", kv::REG_SZ, std::string("/x/lib.so\0", 10), "/x/lib.so"},
      {"expandable", kv::REG_EXPAND_SZ, std::string("/y/lib.so\0", 10), "/y/lib.so"},
      {"unterminated", kv::REG_SZ, "/x/lib.so", ""},
      {"2048 bytes", kv::REG_SZ, std::string(2047, 'p') + '\0', std::string(2047, 'p')},
      {"2049 bytes", kv::REG_SZ, std::string(2048, 'p') + '\0', ""},
      {"binary", kv::REG_BINARY, std::string("/x/lib.so\0", 10), ""},
      {"empty", kv::REG_SZ, "", ""},
  };
  // The limit counts the terminator: 2047 characters plus the zero is 2048 bytes and is accepted,
  // while 2048 characters plus the zero is rejected. A REG_BINARY value is rejected even when it
  // ends in a zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A false result from SetValue is what this test takes as a successful write.
    ASSERT_FALSE(first->SetValue("LibraryPath", c.type, c.data));
    EXPECT_EQ(kv::GetNameSpaceProviderPath(a), c.expected);
  }

  EXPECT_EQ(kv::UninstallNameSpace(a), 0);
  // Removing an id that is no longer there returns SOCKET_ERROR rather than 0.
  EXPECT_EQ(kv::UninstallNameSpace(a), SOCKET_ERROR);
  EXPECT_EQ(catalog.EnumNameSpaces(), 0);
  EXPECT_EQ(catalog.NameSpaces().Count(), 2u);  // kept until refreshed
  EXPECT_EQ(catalog.EnumNameSpaces(true), 0);
  ASSERT_EQ(catalog.NameSpaces().Count(), 1u);
  EXPECT_EQ(catalog.NameSpaces().Identifier(0), "Resolver B");
}

// The position is 1-based among the links before the last one, which is the base. For example {7,
// own, 1001} gives 2. The result is 0 when the id is only the base link, or when the length is
// outside 2..7, as with 40 or -3.
TEST_F(LspInstallTest, ChainPositions) {
  Install(kv::kLayeredProviderGuid, provider, {Record("Kelvarion LP", LAYERED_PROTOCOL)});
  DWORD own = IdOf(kv::kLayeredProviderGuid);
  ASSERT_NE(own, 0u);
  struct Case {
    const char* name;
    int length;
    std::vector<DWORD> links;
    DWORD asked;  // 0: our layered entry, looked up
    int position;
  } const cases[] = {
      {"two links, ours first", 2, {own, 1001}, 0, 1},
      {"three links, ours second", 3, {7, own, 1001}, 0, 2},
      {"ours only as the base", 2, {7, own}, 0, 0},
      {"a base entry", 1, {own}, 0, 0},
      {"a layered entry", 0, {}, 0, 0},
      {"another id asked", 3, {7, 9, 1001}, 9, 2},
      {"length past seven", 40, {1, 2, 3, 4, 5, 6, own}, 0, 0},
      {"negative length", -3, {own}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Record("x", c.length, c.links);
    // When id is 0 the function looks up our layered entry's catalog id and writes it back through
    // the pointer; when a nonzero id is given, that id is searched instead.
    DWORD id = c.asked;
    EXPECT_EQ(kv::GetChainPosition(r, &id), c.position);
    EXPECT_EQ(id, c.asked != 0 ? c.asked : own);  // the looked-up id is remembered
  }
  // Without our entry, nothing holds it.
  int err = 0;
  // Once our layered entry is removed, the lookup through id 0 finds nothing, so even a chain that
  // begins with the old id gives position 0.
  ASSERT_EQ(WSCDeinstallProvider(&kv::kLayeredProviderGuid, &err), 0);
  DWORD id = 0;
  EXPECT_EQ(kv::GetChainPosition(Record("x", 2, {own, 1001}), &id), 0);
}

TEST_F(LspInstallTest, InstallOverFourBasesAndRemoveAgain) {
  // The fresh catalog, stored as a writer stores it.
  const auto bases = All();
  std::vector<DWORD> ids;
  for (const auto& b : bases) ids.push_back(b.dwCatalogEntryId);
  // Stores the fresh catalog explicitly, so there is a stored catalog whose removal can be checked
  // at the end.
  ASSERT_EQ(WSCWriteProviderOrder(ids.data(), static_cast<DWORD>(ids.size())), 0);
  ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));

  auto all = All();
  // Nine entries: four chains, the four bases, and our layered entry.
  ASSERT_EQ(all.size(), 9u);
  DWORD own = 0;
  ASSERT_TRUE(kv::IsLayeredProviderInstalled(&own));
  // Four chains first, over the bases in their order, then the bases, then the layered entry.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& c = all[i];
    EXPECT_EQ(Name(c), "KvLSP " + Name(bases[i]));
    EXPECT_EQ(Chain(c), (std::vector<DWORD>{own, bases[i].dwCatalogEntryId}));
    // Each chain takes its base's service flags without XP1_IFS_HANDLES, and the remaining bits
    // must not all be zero.
    EXPECT_EQ(c.dwServiceFlags1, bases[i].dwServiceFlags1 & ~XP1_IFS_HANDLES);
    EXPECT_NE(c.dwServiceFlags1, 0u);
    EXPECT_EQ(c.iSocketType, bases[i].iSocketType);
    EXPECT_EQ(PathOf(c.ProviderId), provider);
    // Each chain gets its own nonzero provider id, distinct from every earlier chain's.
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(all[j].ProviderId == c.ProviderId);
    EXPECT_FALSE(c.ProviderId == GUID{});
  }
  // The bases keep their relative order behind the chains.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[4 + i].dwCatalogEntryId, bases[i].dwCatalogEntryId);
  const auto& layered = all[8];
  EXPECT_TRUE(layered.ProviderId == kv::kLayeredProviderGuid);
  EXPECT_EQ(Name(layered), "Kelvarion LP");
  // The layered entry is hidden, offers no service flags, and uses 16-byte IPv4 socket addresses.
  EXPECT_EQ(layered.dwProviderFlags, PFL_HIDDEN);
  EXPECT_EQ(layered.dwServiceFlags1, 0u);
  EXPECT_EQ(layered.ProtocolChain.ChainLen, LAYERED_PROTOCOL);
  EXPECT_EQ(layered.iAddressFamily, 2);
  EXPECT_EQ(layered.iMaxSockAddr, 16);
  EXPECT_EQ(layered.iMinSockAddr, 16);
  EXPECT_EQ(layered.iSocketType, 1);
  EXPECT_EQ(layered.iProtocol, 6);
  EXPECT_EQ(layered.iVersion, 0);
  EXPECT_EQ(PathOf(kv::kLayeredProviderGuid), provider);

  // A second installation without force changes nothing.
  const std::string installed = CatalogBytes();
  EXPECT_FALSE(kv::InstallLayeredProvider(bin, false));
  EXPECT_EQ(CatalogBytes(), installed);

  // Removal leaves nothing but the base entries, so the catalog is forgotten: a fresh
  // machine's again, whose base entries name the libkvws2.so there is then.
  EXPECT_TRUE(kv::UninstallLayeredProvider());
  EXPECT_FALSE(kv::IsLayeredProviderInstalled());
  EXPECT_EQ(CatalogBytes(), "");
  EXPECT_EQ(All().size(), 4u);
  EXPECT_TRUE(kv::UninstallLayeredProvider());  // nothing to remove
}

TEST_F(LspInstallTest, AntivirusLayerChainsAreRebuiltAndRestored) {
  AddAntivirusLayer();
  // Base ids are collected after the antivirus chains exist, so they come from the entries with
  // chain length 1.
  DWORD av = IdOf(kv::kAntivirusProviderGuid);
  std::vector<DWORD> baseIds;
  for (const auto& e : All()) {
    if (e.ProtocolChain.ChainLen == 1) baseIds.push_back(e.dwCatalogEntryId);
  }
  ASSERT_EQ(baseIds.size(), 4u);
  ASSERT_EQ(Names()[0], "KvAvLSP Tcpip [TCP/IP]");

  // Ten entries: our three-link chains {own, av, base}, the four bases, and the two layered
  // entries. The antivirus layer's own two-link chains are removed.
  ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));
  DWORD own = IdOf(kv::kLayeredProviderGuid);
  auto all = All();
  ASSERT_EQ(all.size(), 10u);  // 4 chains, 4 bases, 2 layered entries
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Chain(all[i]), (std::vector<DWORD>{own, av, baseIds[i]}));
    EXPECT_EQ(Name(all[i]).substr(0, 14), "KvLSP KvAvLSP ");
    EXPECT_EQ(PathOf(all[i].ProviderId), provider);
  }
  for (const auto& e : all) {
    EXPECT_FALSE(e.ProtocolChain.ChainLen == 2) << Name(e);  // the layer's own chains are gone
  }

  // Removal puts the layer's own chains back, at the head, with its library.
  ASSERT_TRUE(kv::UninstallLayeredProvider());
  all = All();
  ASSERT_EQ(all.size(), 9u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(Name(all[i]).rfind("KvAvLSP ", 0), 0u) << Name(all[i]);
    EXPECT_EQ(Chain(all[i]), (std::vector<DWORD>{av, baseIds[i]}));
    EXPECT_EQ(PathOf(all[i].ProviderId), avLayer);
  }
  EXPECT_EQ(IdOf(kv::kLayeredProviderGuid), 0u);
  EXPECT_EQ(IdOf(kv::kAntivirusProviderGuid), av);
}

TEST_F(LspInstallTest, ChainNamesAndFlags) {
  const std::string longName(300, 'n');
  // A 300-character name is cut by Record to 255, which is the base name every case below builds
  // on.
  Install(kOtherBase, "/usr/lib/other-base.so", {Record(longName, 1)});
  auto base = All().back();
  ASSERT_EQ(Name(base), std::string(255, 'n'));
  Install(kv::kLayeredProviderGuid, provider, {Record("Kelvarion LP", LAYERED_PROTOCOL)});
  DWORD own = IdOf(kv::kLayeredProviderGuid);
  struct Case {
    const char* prefix;
    std::string name;
  } const cases[] = {
      {"KvLSP ", "KvLSP " + std::string(249, 'n')},
      {"ABCDEFGHIJKLMN", "ABCDEFGHIJ" + std::string(245, 'n')},
      {"", std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The chain name is the prefix followed by the base name, cut to 255 characters. "KvLSP " (6)
    // keeps 249 n's, while the 14-character prefix keeps only its first 10 characters and 245 n's.
    // An empty prefix leaves the name unchanged.
    ASSERT_EQ(kv::InstallChainEntry(provider, base, own, c.prefix), 0);
    auto made = All().back();
    EXPECT_EQ(Name(made), c.name);
    // The terminator slot after the 255 characters stays zero.
    EXPECT_EQ(made.szProtocol[WSAPROTOCOL_LEN], 0);
    EXPECT_EQ(made.dwServiceFlags1 & XP1_IFS_HANDLES, 0u);
    EXPECT_EQ(made.dwServiceFlags1, base.dwServiceFlags1 & ~XP1_IFS_HANDLES);
  }
  // Only over base entries.
  EXPECT_NE(kv::InstallChainEntry(provider, All().back(), own, "KvLSP "), 0);
  EXPECT_NE(kv::InstallDoubleChainEntry(provider, All().back(), own, 5, true), 0);
  // With false the extra id comes first, giving {5, own, base} named "KvAvLSP KvLSP ...".
  // InstallChainsForIds with true below gives {own, 77, base}.
  ASSERT_EQ(kv::InstallDoubleChainEntry(provider, base, own, 5, false), 0);
  EXPECT_EQ(Chain(All().back()), (std::vector<DWORD>{5, own, base.dwCatalogEntryId}));
  EXPECT_EQ(Name(All().back()).substr(0, 14), "KvAvLSP KvLSP ");
}

TEST_F(LspInstallTest, InstallChainsForIdsSkipsMissingEntries) {
  Install(kv::kLayeredProviderGuid, provider, {Record("Kelvarion LP", LAYERED_PROTOCOL)});
  DWORD own = IdOf(kv::kLayeredProviderGuid);
  auto all = All();
  // all[3] is mapped to nullptr and 4242 is absent, so only all[2] and all[0] get chains. They are
  // appended after the five existing entries in list order, which makes names[5] and names[6].
  kv::CatalogMap map{{all[0].dwCatalogEntryId, &all[0]}, {all[2].dwCatalogEntryId, &all[2]}, {all[3].dwCatalogEntryId, nullptr}};
  // In the order of the list; ids without data or not in the map are passed over.
  std::vector<DWORD> ids{all[2].dwCatalogEntryId, 4242, all[3].dwCatalogEntryId, all[0].dwCatalogEntryId};
  EXPECT_EQ(kv::InstallChainsForIds(ids, map, provider, own, "KvLSP "), 0);
  auto names = Names();
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[5], "KvLSP " + Name(all[2]));
  EXPECT_EQ(names[6], "KvLSP " + Name(all[0]));
  // Second pass with an extra id: the last chain built is the one over all[0], with own first and
  // 77 in the middle.
  EXPECT_EQ(kv::InstallChainsForIds(ids, map, provider, own, 77, true), 0);
  EXPECT_EQ(Chain(All().back()), (std::vector<DWORD>{own, 77, all[0].dwCatalogEntryId}));
}

TEST_F(LspInstallTest, FailedIdentifierLeavesThatChainOutAndFails) {
  // With KV_LOG set, the installer's traces are written to the product log under the private root.
  kvtest::ScopedEnv logOn("KV_LOG", "1");
  int calls = 0;
  // The second UUID request, the one for the second base's chain, fails, while the others get
  // distinct nonzero ids. The lambda captures calls by reference, so it must not outlive this
  // test; the fixture's destructor clears it.
  kv::SetUuidSource([&](GUID& g) {
    ++calls;
    if (calls == 2) return false;
    g = GUID{0x1000u + static_cast<uint32_t>(calls), 0, 0, {0}};
    return true;
  });
  // One failed chain fails the whole installation. The three other chains stay: three plus four
  // bases plus the layered entry makes eight.
  EXPECT_FALSE(kv::InstallLayeredProvider(bin, false));
  auto all = All();
  ASSERT_EQ(all.size(), 8u);  // three chains
  int chains = 0;
  for (const auto& e : all) {
    EXPECT_FALSE(e.ProviderId == GUID{});
    if (e.ProtocolChain.ChainLen == 2) ++chains;
  }
  EXPECT_EQ(chains, 3);
  EXPECT_EQ(Name(all[0]), "KvLSP Tcpip [TCP/IP]");
  EXPECT_EQ(Name(all[1]), "KvLSP Tcpip [TCP/IPv6]");  // the second base got none
  // The traces reach the product log.
  std::ifstream in(root.path() / "data" / "logs" / "KvUi.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The expected text is the exact sequence of one success, the UUID failure and the error for the
  // base that failed.
  EXPECT_NE(log.find("Installed over Tcpip [TCP/IP].\nUuidCreate Failed\nInstallation over Tcpip [UDP/IP] failed "
                     "with error 1739.\n"),
            std::string::npos)
      << log;
}

TEST_F(LspInstallTest, OrderWriterFallsBackToSpOrder) {
  const std::string kvws2 = Build("lib/libkvws2.so");
  // A library that loads but lacks WSCWriteProviderOrder, in contrast to a path that does not
  // exist.
  const std::string without = Build("tests/libkvlsp_testlib.so");  // no WSCWriteProviderOrder
  const std::string missing = (root.path() / "lib" / "missing.so").string();
  struct Case {
    const char* name;
    std::string winsock, spOrder;
    int rc;
  } const cases[] = {
      {"winsock library", kvws2, missing, 0},
      {"winsock without it, SpOrder has it", without, kvws2, 0},
      {"winsock missing, SpOrder has it", missing, kvws2, 0},
      {"SpOrder missing", without, missing, kv::kErrorDllNotFound},
      {"SpOrder without it", missing, without, kv::kTypeDllFunctionNotFound},
  };
  auto all = All();
  std::vector<DWORD> reversed;
  // reversed is flipped again at the start of each round, so the writes alternate between the
  // original and the reversed order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) reversed.push_back(it->dwCatalogEntryId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = CatalogBytes();
    kv::SetProviderOrderLibraries(c.winsock, c.spOrder);
    std::reverse(reversed.begin(), reversed.end());
    // The winsock library is tried first and SpOrder second. When neither provides the function,
    // the error reflects SpOrder alone: not found, or the function missing.
    EXPECT_EQ(kv::WriteProviderOrder(reversed.data(), static_cast<DWORD>(reversed.size())), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(All().front().dwCatalogEntryId, reversed.front());
    } else {
      // A failed write leaves the stored catalog byte for byte as it was.
      EXPECT_EQ(CatalogBytes(), before);
    }
  }
  // An installation whose order cannot be written fails.
  kv::SetProviderOrderLibraries(missing, missing);
  // The entries are still installed even though the installation reports failure, because only
  // writing the order failed.
  EXPECT_FALSE(kv::InstallLayeredProvider(bin, false));
  EXPECT_TRUE(kv::IsLayeredProviderInstalled());
}

TEST_F(LspInstallTest, ReorderAndForcedInstall) {
  // Nothing installed: no reorder; a forced installation finds no entry of ours.
  EXPECT_FALSE(kv::ReorderProviderChains(bin, true));
  EXPECT_FALSE(kv::InstallLayeredProvider(bin, true));
  EXPECT_EQ(All().size(), 4u);

  // Our entry without chains: keep-order writes the order as it is; otherwise the
  // chains are built.
  Install(kv::kLayeredProviderGuid, provider, {Record("Kelvarion LP", LAYERED_PROTOCOL)});
  // Keep-order mode only writes the current order, so the count stays five; without it the four
  // chains are built, giving nine.
  EXPECT_TRUE(kv::ReorderProviderChains(bin, true));
  EXPECT_EQ(All().size(), 5u);
  EXPECT_TRUE(kv::ReorderProviderChains(bin, false));
  auto names = Names();
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0], "KvLSP Tcpip [TCP/IP]");

  // Chains moved down by someone else come back to the head.
  auto all = All();
  std::vector<DWORD> order;
  // Everything after the four chains comes first and the chains last, as another writer might
  // store it.
  for (size_t i = 4; i < all.size(); ++i) order.push_back(all[i].dwCatalogEntryId);
  for (size_t i = 0; i < 4; ++i) order.push_back(all[i].dwCatalogEntryId);
  ASSERT_EQ(WSCWriteProviderOrder(order.data(), static_cast<DWORD>(order.size())), 0);
  // The existing chains are moved back rather than rebuilt, so the count stays nine.
  EXPECT_TRUE(kv::ReorderProviderChains(bin, false));
  EXPECT_EQ(Names()[0], "KvLSP Tcpip [TCP/IP]");
  EXPECT_EQ(Names().size(), 9u);  // not built twice
  // An id with no chains gives false.
  EXPECT_FALSE(kv::MoveChainsFirst(4242));
}

TEST_F(LspInstallTest, ForeignLayeredProviderIsRemovedWithItsChains) {
  Install(kForeign, "/opt/foreign/libfl.so", {Record("Foreign LP", LAYERED_PROTOCOL)});
  DWORD foreign = IdOf(kForeign);
  auto bases = All();
  // The second record places the foreign entry in the middle link, so removal has to find chains
  // where it is not the first link.
  Install(kForeignChain, "/opt/foreign/libfl.so",
          {Record("Foreign over TCP", 2, {foreign, bases[0].dwCatalogEntryId}),
           Record("Other over foreign", 3, {55, foreign, bases[1].dwCatalogEntryId})});
  ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));
  const size_t withForeign = All().size();

  WSAPROTOCOL_INFOW record{};
  for (const auto& e : All()) {
    if (e.ProviderId == kForeign) record = e;
  }
  // Built from the foreign layered record, not ours.
  kv::CLayeredProviderEntry entry(record);
  EXPECT_EQ(entry.GetProviderPath(), "/opt/foreign/libfl.so");
  // Removes the foreign layered entry and both chains that reference it, three entries in all.
  // Afterwards its path lookup returns empty.
  EXPECT_EQ(entry.Uninstall(), 0);
  EXPECT_EQ(entry.GetProviderPath(), "");
  auto all = All();
  EXPECT_EQ(all.size(), withForeign - 3);
  for (const auto& e : all) {
    EXPECT_NE(Name(e).find("oreign"), 0u);
    EXPECT_FALSE(e.ProviderId == kForeign || e.ProviderId == kForeignChain);
  }
  // Our entry and chains are left untouched.
  EXPECT_TRUE(kv::IsLayeredProviderInstalled());  // ours stays
}

// What a program's start reads of the catalog while root changes it: the catalog
// before a change (a fresh machine's four base entries) or after it (the provider's
// four chains at the head, the bases, the layered entry), never a part of one. The
// child reads as another user ("nobody") when root installed the machine-wide places.
TEST(LspInstallChild, ReadsTheCatalogWhileItChanges) {
  // Runs only when spawned by the parent test below.
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  if (std::getenv("KVTEST_NOBODY")) {
    // The parent sets this only after it installed the machine-wide places as root.
    ASSERT_TRUE(kvtest::BecomeNobody());
  }
  // The parent creates this file to end the loop.
  const fs::path stop = std::getenv("KVTEST_STOP");
  int before = 0, after = 0;
  while (!fs::exists(stop)) {
    kvcatalog::CatalogReading reading;  // one reading, as a program's start takes it
    DWORD size = 0;
    int err = 0;
    (void)WSCEnumProtocols(nullptr, nullptr, &size, &err);
    std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
    const int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
    ASSERT_GE(n, 0) << err;
    // Trims the buffer to the count actually returned, which can differ from the size reported
    // earlier.
    all.resize(static_cast<size_t>(n));
    std::vector<std::string> names;
    for (const auto& e : all) names.push_back(Name(e));
    // A "before" reading is four entries with none of ours; anything else must be the full "after"
    // state of nine.
    if (all.size() == 4 && std::none_of(names.begin(), names.end(), [](const std::string& x) {
          return x.starts_with("KvLSP") || x == "Kelvarion LP";
        })) {
      ++before;
      continue;
    }
    ASSERT_EQ(all.size(), 9u) << "a part of a change";
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(names[i].starts_with("KvLSP ")) << i << ": " << names[i];
    ASSERT_EQ(names[8], "Kelvarion LP");
    ++after;
  }
  std::printf("readings before a change %d, after %d\n", before, after);
  // At least one reading must have completed before the stop file appeared.
  EXPECT_GT(before + after, 0);
}

TEST_F(LspInstallTest, AProgramThatStartsDuringAChangeReadsTheCatalogBeforeOrAfterIt) {
  // As root, the machine-wide places are installed: root writes, others read what root
  // publishes. Otherwise the private store, read by another program of the same user.
  const bool installed = ::geteuid() == 0 && fs::exists(bin / "kvinitstore");
  if (installed) {
    ::chmod(root.path().c_str(), 0755);
    const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR
                                "/scripts/install-machine' --group 64993 --bin '" + bin.string() + "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    ASSERT_TRUE(kv::MachineWideInstalled());
  }
  kvtest::TempDir talk("catalog-change");
  ::chmod(talk.path().c_str(), 0777);
  const fs::path stop = talk.path() / "stop";
  std::map<std::string, std::string> env{{"KVTEST_STOP", stop.string()}};
  if (installed) env["KVTEST_NOBODY"] = "1";
  // Runs only the child test, with the stop path and, if needed, the nobody switch in its
  // environment.
  const int reader = kvtest::SpawnSelf("LspInstallChild.ReadsTheCatalogWhileItChanges", env);
  // Setup's install and uninstall, again and again.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));
    ASSERT_EQ(Names().size(), 9u);
    ASSERT_TRUE(kv::UninstallLayeredProvider());
    ASSERT_EQ(Names().size(), 4u);
  }
  // Creating the stop file ends the child's loop; the child must then exit with 0 within 60
  // seconds.
  kvtest::WriteFileText(stop, "");
  EXPECT_EQ(kvtest::WaitChild(reader, std::chrono::seconds(60)), 0);
}

}  // namespace
