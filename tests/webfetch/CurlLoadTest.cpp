// libcurl comes into the process with the first fetch, never with the library's start.
// A program of its own: nothing else in it may have loaded libcurl first.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kvrclnt/WebFetch.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

using kv::WebFetch;

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(CurlLoad, FirstFetchLoadsLibcurl) {
  ASSERT_FALSE(CurlMapped()) << "the test program came with libcurl";
  WebFetch::Start();
  EXPECT_FALSE(CurlMapped()) << "the start loaded libcurl";

  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  point.Put("page.txt", "fetched");
  kvtest::TempDir dest_dir("kvdest");
  EXPECT_FALSE(CurlMapped());

  WebFetch::Page p = WebFetch::FetchPage(point.Url("/page.txt"));
  EXPECT_EQ(p.outcome, WebFetch::Outcome::kOk) << WebFetch::OutcomeName(p.outcome);
  EXPECT_EQ(p.body, "fetched");
  EXPECT_TRUE(CurlMapped());
  // Later fetches, through a stop and a new start, use the same library.
  EXPECT_TRUE(WebFetch::Stop(std::chrono::seconds(10)));
  WebFetch::Start();
  EXPECT_FALSE(WebFetch::DownloadFile(point.Url("/page.txt"), dest_dir.path() / "page.txt"));
  EXPECT_TRUE(WebFetch::Stop(std::chrono::seconds(10)));
}

}  // namespace
