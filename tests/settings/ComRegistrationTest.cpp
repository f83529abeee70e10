/*
 * Checks that the model's COM registration loads a library, calls its DllRegisterServer or
 * DllUnregisterServer, and unloads it again. Results are read from the mark files the test library
 * appends to under the test root, and from this process's memory map. RegisterComFiles is also
 * checked: it maps each Windows file name onto the library beside the program folder, skips names
 * with no such library, and matches names without regard to case.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KvUi/settings/CModel.h"
#include "tests/support/TestSupport.h"

namespace {

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A library still loaded by this process has its file name in /proc/self/maps, so a match means
// the call left it mapped.
bool Mapped(const std::string& name) { return Read("/proc/self/maps").find(name) != std::string::npos; }

TEST(ComRegistrationTest, RegisterComServerLoadsCallsAndUnloads) {
  kvtest::KvRootScope root;
  const std::filesystem::path lib = KV_BINARY_DIR "/lib";
  const auto full = lib / "libkvtestcomfull.so";
  const auto half = lib / "libkvtestcomhalf.so";
  struct Case {
    std::filesystem::path file;
    bool doRegister;
    bool result;
    const char* mark;
  } const cases[] = {
      {full, true, true, "registered"},
      {full, false, true, "unregistered"},
      {half, true, true, "registered"},
      {half, false, false, nullptr},  // no DllUnregisterServer
      {lib / "libnosuch.so", true, false, nullptr},
  };
  // One registry root serves every case, so each case clears both mark files first. The library
  // opens them for appending, so an earlier case's line would otherwise remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + (c.doRegister ? " register" : " unregister"));
    std::filesystem::remove(root.path() / "registered");
    std::filesystem::remove(root.path() / "unregistered");
    EXPECT_EQ(kv::RegisterComServer(c.file, c.doRegister), c.result);
    // The library writes its build name, which is the file stem without "lib": "libkvtestcomfull"
    // gives "kvtestcomfull\n".
    if (c.mark) { EXPECT_EQ(Read(root.path() / c.mark), c.file.stem().string().substr(3) + "\n"); }
    // Fails only when a case expects no mark and an unregister mark exists anyway, as for the half
    // library, which has no entry point to write it.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "unregistered") && !c.mark);
    // Checked after every case, the failing ones included, so no path may leave the library
    // loaded.
    EXPECT_FALSE(Mapped(c.file.filename().string()));
  }
}

TEST(ComRegistrationTest, RegisterComFilesTakesOnlyExistingLibraries) {
  kvtest::KvRootScope root;
  // An install tree: bin/ beside lib/ with the add-in under its Linux name.
  auto bin = root.path() / "tree" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root.path() / "tree" / "lib");
  std::filesystem::copy_file(KV_BINARY_DIR "/lib/libkvtestcomfull.so",
                             root.path() / "tree" / "lib" / "libKvrlnBrsrCtrl.so");
  std::ofstream(bin / "notes.txt") << "x";
  EXPECT_TRUE(kv::RegisterComFiles(bin, {"KvrlnBrsrCtrl.dll", "Missing.dll", "notes.txt"}, true));
  // The copy still writes the name it was built with, not the name it was copied under.
  EXPECT_EQ(Read(root.path() / "registered"), "kvtestcomfull\n");
  // The upper-case name still finds the lower-case library.
  EXPECT_TRUE(kv::RegisterComFiles(bin, {"KVRLNBRSRCTRL.DLL"}, false));
  EXPECT_EQ(Read(root.path() / "unregistered"), "kvtestcomfull\n");
  EXPECT_FALSE(Mapped("libKvrlnBrsrCtrl.so"));
}

}  // namespace
