/*
 * Tests the checks that LoadModule and CheckModuleFile apply to a library before it loads. It also
 * tests how CreateInstance reports an unregistered class and a registered library that does not
 * exist. Per the cases below, a library is accepted only by absolute path, and only when it is not
 * a folder. Neither the file nor any folder above it may be writable by group or others, unless
 * that folder has the sticky bit. A symbolic link is refused when a folder above it is writable by
 * others. CheckModuleFile returns an empty error_code on acceptance.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ModuleLoader.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

TEST(ModuleLoaderTest, RefusesLibrariesOthersCouldReplace) {
  kvtest::TempDir dir("kvloader");
  const auto lib = addintest::AddinLibrary();
  // Copies the built add-in library into a subfolder of the temporary folder, sets the file's mode
  // and then the folder's, and returns the file's path.
  auto place = [&](const std::string& folder, mode_t folderMode, mode_t fileMode) {
    auto f = dir.path() / folder;
    std::filesystem::create_directories(f);
    auto file = f / "libKvrlnBrsrCtrl.so";
    std::filesystem::copy_file(lib, file, std::filesystem::copy_options::overwrite_existing);
    ::chmod(file.c_str(), fileMode);
    ::chmod(f.c_str(), folderMode);
    return file;
  };
  // Each path must fail with exactly this errc. A folder given as the library is refused as
  // permission_denied, like the writable cases.
  struct Row {
    const char* what;
    std::filesystem::path path;
    std::errc error;
  } const rows[] = {
      {"relative", "lib/libKvrlnBrsrCtrl.so", std::errc::invalid_argument},
      {"missing", dir.path() / "none.so", std::errc::no_such_file_or_directory},
      {"world-writable folder", place("world", 0777, 0755), std::errc::permission_denied},
      {"group-writable folder", place("group", 0775, 0755), std::errc::permission_denied},
      {"world-writable file", place("wfile", 0755, 0757), std::errc::permission_denied},
      {"group-writable file", place("gfile", 0755, 0775), std::errc::permission_denied},
      {"a folder", dir.path(), std::errc::permission_denied},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = LoadModule(r.path);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), r.error) << m.error().message();
  }
  // A link to a good file is judged by the file it names.
  auto good = place("good", 0755, 0755);
  std::filesystem::create_symlink(good, dir.path() / "link.so");
  // The link's target passes all checks, so the link is accepted too.
  EXPECT_FALSE(CheckModuleFile(dir.path() / "link.so"));
  // Every folder up to '/' counts; one with the sticky bit may be writable by all.
  auto deep = place("up/middle/low", 0755, 0755);
  EXPECT_FALSE(CheckModuleFile(deep));
  // Only "up", two folders above the file, becomes group-writable, and that alone makes the same
  // file refused.
  ASSERT_EQ(::chmod((dir.path() / "up").c_str(), 0775), 0);
  EXPECT_EQ(CheckModuleFile(deep), std::errc::permission_denied);
  auto sticky = place("sticky/own", 0755, 0755);
  // 01777 is the sticky bit plus read, write and search for everyone, and the file under it is
  // still accepted.
  ASSERT_EQ(::chmod((dir.path() / "sticky").c_str(), 01777), 0);
  EXPECT_FALSE(CheckModuleFile(sticky));
  // A link inside a folder others can write names a good file: refused all the same.
  std::filesystem::create_directories(dir.path() / "open");
  std::filesystem::create_symlink(good, dir.path() / "open" / "link.so");
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0777), 0);
  EXPECT_EQ(CheckModuleFile(dir.path() / "open" / "link.so"), std::errc::permission_denied);
  // chown to another owner needs root, so these cases run only under uid 0.
  if (::geteuid() == 0) {
    // Owned by someone who is neither root nor the caller: the file, or a link to a good one.
    auto other = place("other", 0755, 0755);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckModuleFile(other), std::errc::permission_denied);
    std::filesystem::create_symlink(good, dir.path() / "theirs.so");
    // lchown changes the owner of the link itself, not of its good target, so the refusal comes
    // from the link's owner.
    ASSERT_EQ(::lchown((dir.path() / "theirs.so").c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckModuleFile(dir.path() / "theirs.so"), std::errc::permission_denied);
  }
}

TEST(ModuleLoaderTest, UnregisteredClassAndMissingLibrary) {
  kvtest::KvRootScope root;
  void* out = nullptr;
  const Guid clsid = Guid::Of("{0BADC0DE-0000-0000-0000-000000000001}");
  // Nothing is registered under this CLSID yet, so CreateInstance reports the class as not
  // registered.
  EXPECT_EQ(CreateInstance(clsid, IUnknown::kIid, &out), REGDB_E_CLASSNOTREG);
  // SetString returns an error_code that is false on success; the default value of InprocServer32
  // names a library that does not exist.
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::ClassesRoot, "CLSID\\" + clsid.ToString() + "\\InprocServer32")
                   ->SetString("", (root.path() / "libnone.so").string()));
  EXPECT_EQ(CreateInstance(clsid, IUnknown::kIid, &out), CO_E_DLLNOTFOUND);
  // A failed CreateInstance leaves the out pointer null.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
