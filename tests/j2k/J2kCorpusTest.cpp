// The committed peer corpus is whole: every stream its manifest lists is there,
// with the peer's reference decode where the peer made one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/CorpusBlocks.h"

namespace {

TEST(J2kCorpus, ManifestMatchesFiles) {
  const std::string dir = kvtest::CorpusDir();
  std::ifstream manifest(dir + "/MANIFEST");
  ASSERT_TRUE(manifest) << dir;
  std::string line;
  std::set<std::string> kinds;
  int streams = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name, kind, source, tool, options, ref;
    std::getline(fields, name, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, source, '\t');
    std::getline(fields, tool, '\t');
    std::getline(fields, options, '\t');
    std::getline(fields, ref, '\t');
    SCOPED_TRACE(name);
    kinds.insert(kind);
    ++streams;
    EXPECT_GT(std::filesystem::file_size(dir + "/" + name + ".j2k"), 0u);
    if (ref == "ok") {
      EXPECT_TRUE(std::filesystem::exists(dir + "/ref/" + name + "_0.pgx"));
    } else {
      EXPECT_EQ("noref", ref);
    }
  }
  EXPECT_GE(streams, 80);
  EXPECT_EQ((std::set<std::string>{"damaged", "fixture", "peer"}), kinds);
}

}  // namespace
