/*
 * Tests the mapping of Windows file names to Linux ones: .exe is dropped, a .dll becomes lib plus
 * the name plus .so, backslashes become slashes, and other names pass through. FindMappedFile
 * looks for the mapped name in one folder without regard to case, while MappedPath only builds the
 * path.
 */
#include "common/WindowsFileName.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TestSupport.h"

namespace {

TEST(WindowsFileNameTest, MapsNames) {
  struct Case {
    const char* windows;
    const char* linux;
  } const cases[] = {
      {"KvClient.exe", "KvClient"},        {"KVUI.EXE", "KVUI"},
      {"Kvlsp.dll", "libKvlsp.so"},        {"KvrlnBrsrCtrl.DLL", "libKvrlnBrsrCtrl.so"},
      {"logs\\cplog.txt", "logs/cplog.txt"}, {"Cfg.cfg", "Cfg.cfg"},
      {".exe", ".exe"},                    {"a\\b\\x.dll", "a/b/libx.so"},
  };
  // A name that is only an extension, such as .exe, is kept as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(kv::MapWindowsFileName(c.windows), c.linux);
  }
}

TEST(WindowsFileNameTest, FindsFilesWithoutRegardToCase) {
  kvtest::TempDir dir("names");
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir.path() / "lib");
  std::ofstream(bin / "kvclient");
  std::ofstream(dir.path() / "lib" / "libKvlsp.so");
  EXPECT_EQ(kv::FindMappedFile(bin, "KvClient.exe"), bin / "kvclient");
  // Which folder holds a library is the layout's to say, not the name mapping's.
  EXPECT_FALSE(kv::FindMappedFile(bin, "Kvlsp.dll"));
  EXPECT_FALSE(kv::FindMappedFile(bin, "KvUi.exe"));
  // A name that climbs out of the folder is not found, even though the file it would reach exists.
  EXPECT_FALSE(kv::FindMappedFile(bin, "..\\bin\\KvClient.exe"));
  // MappedPath gives the path even though no KvUi file exists.
  EXPECT_EQ(kv::MappedPath(bin, "KvUi.exe"), bin / "KvUi");
}

}  // namespace
