// Real programs through the catalog that the installer writes: Python and curl started
// with libkvws2.so preloaded start the provider of the installed chain (and load the
// antivirus test layer below it, in chain order), and start nothing after removal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "KvUi/settings/lsp/LayeredProviderInstaller.h"
#include "platform/Process.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The libraries a program loaded, in order, from its LD_DEBUG=files trace.
std::vector<std::string> LoadedLibraries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::istringstream lines(ReadFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("file=");
      if (at == std::string::npos || line.find("dynamically loaded") == std::string::npos) continue;
      auto end = line.find_first_of(" \t[", at + 5);
      out.push_back(fs::path(line.substr(at + 5, end - at - 5)).filename().string());
    }
  }
  return out;
}

class LspProgramsTest : public ::testing::Test {
 protected:
  LspProgramsTest() {
    const fs::path top = root.path() / "inst";
    fs::create_directories(top / "bin");
    fs::create_directories(top / "lib");
    for (const char* lib : {"libKvlsp.so", "libkvws2.so", "libkvws2core.so", "libkvws2solo.so", "libkvplatform.so"}) {
      fs::create_symlink(fs::path(KV_BINARY_DIR) / "lib" / lib, top / "lib" / lib);
    }
    bin = top / "bin";
    preload = (top / "lib" / "libkvws2.so").string();
    // The base entries of the fresh catalog name the Winsock stand-in of this tree (by
    // default that of the writing program's own installation).
    kvcatalog::SetBaseProviderPath(preload);
    kv::SetProviderOrderLibraries(preload, top / "lib" / "libSpOrder.so");
    www = root.path() / "www";
    fs::create_directories(www);
    blob.resize(1 << 20);
    std::mt19937 rng(45);
    for (auto& c : blob) c = static_cast<char>(rng());
    std::ofstream(www / "blob.bin", std::ios::binary) << blob;
    port = kvtest::FreeTcpPort();
    kv::ProcessStart origin;
    origin.program = "/usr/bin/python3";
    origin.args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", www.string()};
    auto p = kv::Process::Start(origin);
    if (p.ok()) server.emplace(std::move(*p));
  }
  ~LspProgramsTest() override {
    kv::SetProviderOrderLibraries({}, {});
    kvcatalog::SetBaseProviderPath("");
    if (server) {
      (void)server->Terminate();
      (void)server->Wait(5s);
    }
  }

  struct Run {
    int exit = -1;
    std::vector<std::string> loaded;
    bool provider = false;  // the program's sockets went through our provider
  };

  // Runs a program with the Winsock stand-in preloaded and the loader's trace on.
  Run Preloaded(const std::string& program, std::vector<std::string> args) {
    static int n = 0;
    const fs::path trace = root.path() / ("trace" + std::to_string(++n));
    fs::create_directories(trace);
    kv::ProcessStart start;
    start.program = program;
    start.args = std::move(args);
    std::string libs = preload;
#ifdef KV_ASAN_RUNTIME
    libs = std::string(KV_ASAN_RUNTIME) + " " + libs;
#endif
    start.env = {{"LD_PRELOAD", libs}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"LD_DEBUG", "files"},
                 {"LD_DEBUG_OUTPUT", (trace / "ld").string()}, {"http_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"no_proxy", std::nullopt}};
    Run r;
    auto p = kv::Process::Start(start);
    if (!p.ok()) return r;
    if (p->Wait(30s) != kv::WaitResult::kExited) {
      (void)p->Terminate();
      (void)p->Wait(5s);
      return r;
    }
    r.exit = p->ExitCode().value_or(-1);
    r.loaded = LoadedLibraries(trace);
    return r;
  }

  // Python fetches the blob; its copy lands in `out`.
  Run Python(const fs::path& out) {
    const fs::path started = out.string() + ".provider";
    const std::string script =
        kvtest::lsp::kPythonProviderStarted + "import urllib.request, sys, time\n"
        "url = 'http://127.0.0.1:" + std::to_string(port) + "/blob.bin'\n"
        "for i in range(100):\n"
        "    try:\n"
        "        data = urllib.request.urlopen(url, timeout=10).read(); break\n"
        "    except OSError: time.sleep(0.05)\n"
        "open(sys.argv[1], 'wb').write(data)\n"
        "open(sys.argv[2], 'w').write(str(provider()))\n";
    Run r = Preloaded("/usr/bin/python3", {"-c", script, out.string(), started.string()});
    r.provider = ReadFile(started) == "1";
    return r;
  }

  static bool Has(const std::vector<std::string>& loaded, const std::string& name) {
    return std::find(loaded.begin(), loaded.end(), name) != loaded.end();
  }

  kvtest::KvRootScope root;
  fs::path bin, www;
  std::string preload;
  std::string blob;
  int port = 0;
  std::optional<kv::Process> server;
};

TEST_F(LspProgramsTest, ProgramsLoadTheInstalledChain) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));
  auto r = Python(root.path() / "a.bin");
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.provider);
  EXPECT_TRUE(ReadFile(root.path() / "a.bin") == blob);

#ifndef KV_ASAN_RUNTIME
  // curl and wget hang in setlocale under the sanitizer runtime; this row runs in
  // builds without sanitizers.
  if (::access("/usr/bin/curl", X_OK) == 0) {
    auto c = Preloaded("/usr/bin/curl", {"-s", "--noproxy", "*", "-o", (root.path() / "c.bin").string(),
                                         "http://127.0.0.1:" + std::to_string(port) + "/blob.bin"});
    EXPECT_EQ(c.exit, 0);
    // The self-contained start, with the provider built in.
    EXPECT_TRUE(Has(c.loaded, "libkvws2solo.so"));
    EXPECT_TRUE(ReadFile(root.path() / "c.bin") == blob);
  }
#endif

  ASSERT_TRUE(kv::UninstallLayeredProvider());
  r = Python(root.path() / "b.bin");
  EXPECT_EQ(r.exit, 0);
  EXPECT_FALSE(r.provider);
  EXPECT_FALSE(Has(r.loaded, "libKvlsp.so"));
  EXPECT_TRUE(ReadFile(root.path() / "b.bin") == blob);
}

TEST_F(LspProgramsTest, AntivirusLayerLoadsBelowTheProvider) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_TRUE(server.has_value());
  // The antivirus layer with its own chains, as its component installs it.
  const std::string layer = std::string(KV_BINARY_DIR) + "/tests/libkvlsp_testlayer.so";
  WSAPROTOCOL_INFOW entry{};
  entry.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  std::u16string path = kvcatalog::Widen(layer);
  int err = 0;
  ASSERT_EQ(WSCInstallProvider(&kv::kAntivirusProviderGuid, path.c_str(), &entry, 1, &err), 0);
  DWORD av = 0;
  std::vector<WSAPROTOCOL_INFOW> all;
  ASSERT_TRUE(kv::EnumProviders(all));
  kv::CatalogMap map;
  std::vector<DWORD> bases;
  for (const auto& e : all) {
    if (e.ProviderId == kv::kAntivirusProviderGuid) av = e.dwCatalogEntryId;
    if (e.ProtocolChain.ChainLen == BASE_PROTOCOL) bases.push_back(e.dwCatalogEntryId);
    map[e.dwCatalogEntryId] = &e;
  }
  ASSERT_EQ(kv::InstallChainsForIds(bases, map, layer, av, kv::kAntivirusChainPrefix), 0);
  ASSERT_TRUE(kv::MoveChainsFirst(av));

  auto r = Python(root.path() / "a.bin");
  EXPECT_EQ(r.exit, 0);
  EXPECT_FALSE(r.provider);
  EXPECT_TRUE(Has(r.loaded, "libkvlsp_testlayer.so"));

  // Installed above it: ours first, then the layer, then the base.
  ASSERT_TRUE(kv::InstallLayeredProvider(bin, false));
  r = Python(root.path() / "b.bin");
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(ReadFile(root.path() / "b.bin") == blob);
  // Ours started (a program starts the first provider of its chains only) and loaded
  // the layer below it.
  EXPECT_TRUE(r.provider);
  EXPECT_TRUE(Has(r.loaded, "libkvlsp_testlayer.so"));

  // Removed: the layer's own chains serve again.
  ASSERT_TRUE(kv::UninstallLayeredProvider());
  r = Python(root.path() / "c.bin");
  EXPECT_EQ(r.exit, 0);
  EXPECT_FALSE(r.provider);
  EXPECT_TRUE(Has(r.loaded, "libkvlsp_testlayer.so"));
  EXPECT_TRUE(ReadFile(root.path() / "c.bin") == blob);
}

}  // namespace
