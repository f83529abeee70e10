// Web transfers in a child process: the request and report framing, children that fail
// in every way the parent must survive, and a stop that ends a child in the middle.
#include "kvrclnt/TransferProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kvrclnt/WebFetch.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

using kv::TransferProcess;
using kv::TransferReport;
using kv::TransferRequest;
using kv::WebFetch;
using Outcome = WebFetch::Outcome;

TEST(TransferFraming, RequestsRoundTripAndOnlyWellFormedOnesParse) {
  const TransferRequest requests[] = {
      {"http://127.0.0.1:8080/cfg.html?id=1", std::nullopt, false, 0},
      {"http://h/x", int64_t{1700000000000}, false, 0},
      {"http://h/x", int64_t{-5000}, false, 0},
      {"https://h/av/daily.cvd", std::nullopt, true, WebFetch::kMaxAvFileBytes},
      {std::string("http://h/a b\nc\0d", 16), std::nullopt, true, 1},  // the URL is taken as it is
      {"", std::nullopt, false, 0},
  };
  for (const TransferRequest& r : requests) {
    SCOPED_TRACE(r.url);
    auto back = TransferProcess::ParseRequest(TransferProcess::EncodeRequest(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->url, r.url);
    EXPECT_EQ(back->since, r.since);
    EXPECT_EQ(back->download, r.download);
    EXPECT_EQ(back->max_bytes, r.max_bytes);
  }
  const char* const malformed[] = {
      "",
      "kv-web-transfer page - 0 3",            // no line break
      "kv-web-transfer page - 0 3\nab",        // short URL
      "kv-web-transfer page - 0 3\nabcd",      // long URL
      "kv-web-transfer fetch - 0 1\na",        // unknown kind
      "kv-web-transfer page x 0 1\na",         // bad time
      "kv-web-transfer page - -1 1\na",        // negative cap
      "kv-web-transfer page - +1 1\na",        // signed cap
      "kv-web-transfer page - 0 01x\na",       // not a number
      "kv-web-transfer page -  0 1\na",        // two spaces
      "kv-web-transfer page - 0 1 \na",        // trailing space
      "kv-web-transfer page - 0\na",           // field missing
      "kv-web-transfer page - 0 1 2\na",       // field too many
      "other-magic page - 0 1\na",
      "kv-web-transfer page - 0 99999999999999999999999\na",  // out of range
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TransferProcess::ParseRequest(text).has_value());
  }
}

TEST(TransferFraming, ReportsRoundTripAndOnlyWellFormedOnesParse) {
  TransferReport page{true, 0, 200, false, "body"};
  TransferReport full{true, 0, 200, false, std::string(WebFetch::kMaxPageBytes, 'x')};
  TransferReport failed{true, 28, 0, false, ""};
  TransferReport no_handle{false, 0, 0, false, ""};
  TransferReport large{true, 23, 200, true, ""};
  for (const TransferReport* r : {&page, &full, &failed, &no_handle, &large}) {
    auto back = TransferProcess::ParseReport(TransferProcess::EncodeReport(*r), false);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->handle, r->handle);
    EXPECT_EQ(back->curl_code, r->curl_code);
    EXPECT_EQ(back->status, r->status);
    EXPECT_EQ(back->too_large, r->too_large);
    EXPECT_EQ(back->body, r->body);
  }
  struct Case {
    std::string text;
    bool download;
  };
  const Case malformed[] = {
      {"", false},
      {"kv-web-transfer 1 0 200 0 4\nbod", false},
      {"kv-web-transfer 1 0 200 0 4\nbodyx", false},
      {"kv-web-transfer 2 0 200 0 0\n", false},                  // flag not 0 or 1
      {"kv-web-transfer 1 0 200 yes 0\n", false},
      {"kv-web-transfer 1 -1 200 0 0\n", false},                 // negative code
      {"kv-web-transfer 1 0 -200 0 0\n", false},                 // negative status
      {"kv-web-transfer 1 0 200 0\n", false},                    // field missing
      {"kv-web-transfer 1 0 200 0 0 0\n", false},                // field too many
      {"kv-web-transfer 1 0 200 0 4\nbody", true},               // a download has no body
      {"kv-web-transfer 1 0 200 0 65537\n" + std::string(65537, 'x'), false},  // past the page cap
      {"kv-web-transfer 1 0 200 0 0 " + std::string(200, '0') + "\n", false},   // header too long
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_FALSE(TransferProcess::ParseReport(c.text, c.download).has_value());
  }
}

// Children that fail: the fetch fails as a transport failure, the download with
// io_error and its destination untouched, and the parent goes on.
TEST(TransferChildFailures, AreTransportFailures) {
  kvtest::TempDir dir("kvchild");
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  struct Case {
    const char* name;
    std::filesystem::path program;
    Outcome page;
    std::errc download;  // errc{} when the download succeeds
  };
  const Case cases[] = {
      {"no such program", dir.path() / "missing", Outcome::kTransport, std::errc::io_error},
      {"not executable", dir.path(), Outcome::kTransport, std::errc::io_error},
      {"exits without a report", script("silent", "exit 0"), Outcome::kTransport, std::errc::io_error},
      {"truncated report", script("short", "cat >/dev/null; printf 'kv-web-transfer 1 0 200 0 9\\nabc'"),
       Outcome::kTransport, std::errc::io_error},
      {"malformed report", script("bad", "cat >/dev/null; printf 'hello\\n'"), Outcome::kTransport,
       std::errc::io_error},
      {"endless report", script("endless", "cat >/dev/null; exec yes"), Outcome::kTransport, std::errc::io_error},
      {"report then failure", script("code", "cat >/dev/null; printf 'kv-web-transfer 1 0 200 0 0\\n'; exit 3"),
       Outcome::kTransport, std::errc::io_error},
      {"killed by a signal", script("killed", "cat >/dev/null; kill -SEGV $$"), Outcome::kTransport,
       std::errc::io_error},
      // The same framing from a well-behaved child does pass, and the file is its descriptor 3.
      {"well-formed report",
       script("good", "cat >/dev/null; [ -e /proc/self/fd/3 ] && printf new >&3; printf 'kv-web-transfer 1 0 200 0 0\\n'"),
       Outcome::kOk, std::errc{}},
      {"no libcurl in the child", script("nocurl", "cat >/dev/null; printf 'kv-web-transfer 0 0 0 0 0\\n'"),
       Outcome::kTransport, std::errc::not_enough_memory},
  };
  const auto dest = dir.path() / "dest" / "file.bin";
  std::filesystem::create_directories(dest.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebFetch::UseTransferProcess(c.program);
    WebFetch::Page p = WebFetch::FetchPage("http://127.0.0.1:1/x");
    // The page's report has no body here; its outcome follows the report's status.
    EXPECT_EQ(p.outcome, c.page) << WebFetch::OutcomeName(p.outcome);
    std::ofstream(dest, std::ios::trunc) << "old";
    std::error_code ec = WebFetch::DownloadFile("http://127.0.0.1:1/x", dest);
    if (c.download == std::errc{}) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, c.download) << ec.message();
    }
    EXPECT_EQ(kvtest::ReadFileText(dest), c.download == std::errc{} ? "new" : "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.parent_path()), {}), 1) << "temporary file left";
  }
  WebFetch::UseTransferProcess("");
}

// Children of this process whose name begins with `name`, ended but not reaped ones too.
int ChildrenNamed(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != ::getpid()) continue;
    count += line.compare(open + 1, name.size(), name) == 0;
  }
  return count;
}

TEST(TransferChildStop, KillsAndReapsTheChildOfASlowTransfer) {
  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  point.Put("page.txt", "page");
  point.Put("file.bin", "new");
  point.Script("{\"/page.txt\": [\"hang\"], \"/file.bin\": [\"hang\"]}");
  kvtest::TempDir dir("kvdest");
  const auto dest = dir.path() / "file.bin";
  std::ofstream(dest) << "old";
  WebFetch::UseTransferProcess(KV_TRANSFER_CHILD);
  WebFetch::Page page;
  std::thread caller(
      [&] { page = WebFetch::FetchPage(point.Url("/page.txt"), std::nullopt, std::chrono::minutes(2)); });
  std::atomic<bool> done{false};
  ASSERT_TRUE(WebFetch::DownloadFileAsync(point.Url("/file.bin"), dest, [&] { done = true; }));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return point.Requests().size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(ChildrenNamed("kvwebtransfer"), 2);
  // Well within its wait, though the server would hold both transfers for ever.
  EXPECT_TRUE(WebFetch::Stop(std::chrono::seconds(30)));
  caller.join();
  EXPECT_EQ(page.outcome, Outcome::kTransport);
  EXPECT_TRUE(done);
  EXPECT_EQ(kvtest::ReadFileText(dest), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
  EXPECT_EQ(ChildrenNamed("kvwebtransfer"), 0) << "a child was left running or unreaped";
  WebFetch::UseTransferProcess("");
}

}  // namespace
