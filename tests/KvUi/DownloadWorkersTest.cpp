// The configuration refresh and the update download against the service's download
// point over loopback http and https (a private CA named by the CA setting); updates
// signed by openssl with a test key.
#include "KvUi/shell/DownloadWorkers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "KvUi/shell/DownloadedUpdate.h"
#include "common/CInteractionProfile.h"
#include "platform/Paths.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/KvUi/UpdateSigner.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::ConfigRefreshWorker;
using kv::UpdateDownloadWorker;

// Swaps the two halves of every byte, so 'x' (0x78) becomes 0x87 and applying it twice gives the
// input back; it gives the form in which the refresh worker is expected to store a configuration
// body.
std::string Swapped(std::string s) {
  for (char& c : s) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(((b << 4) | (b >> 4)) & 0xFF);
  }
  return s;
}

// Each test gets its own data root, a private CA whose certificate the worker is told to trust
// through KV_CA_FILE, and proxy variables pointing at loopback port 9.
class DownloadWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the CA no https case can be run, so the test stops here rather than failing in every
    // case.
    ASSERT_TRUE(ca_.ok()) << "openssl could not make the test CA";
    fs::create_directories(kv::DataFolder());
  }
  kvtest::KvRootScope root_;
  kvtest::TestCa ca_;
  kvtest::ScopedEnv ca_file_{"KV_CA_FILE", ca_.ca()};
  // A worker that used these proxies would never reach the download point, so the request-count
  // checks below would fail.
  kvtest::ScopedEnv no_proxy_{"https_proxy", "http://127.0.0.1:9"};  // must be ignored
  kvtest::ScopedEnv no_proxy2_{"http_proxy", "http://127.0.0.1:9"};
};

TEST_F(DownloadWorkersTest, RefreshReplacesTheConfigurationOnlyWithAWholeAnswer) {
  const std::string old_cfg = "old configuration";
  const std::string good = "[Miscellaneous]\r\nVersion=322\r\nRefreshTimeout=5\r\n";
  struct Case {
    const char* name;
    bool https;
    const char* mode;  // the download point's mode for the request
    std::string body;
    bool replaced;
  };
  // The two size cases put the limit between 0xFFFF (65535) bytes, which are kept, and 0x10000
  // (65536), which are refused; an empty answer is refused as well.
  const Case cases[] = {
      {"http 200", false, "ok", good, true},
      {"https 200", true, "ok", good, true},
      {"exactly 0xFFFF bytes", true, "ok", std::string(0xFFFF, 'x'), true},
      {"0x10000 bytes", true, "ok", std::string(0x10000, 'x'), false},
      {"404", true, "404", good, false},
      {"500", false, "500", good, false},
      {"truncated", true, "truncated", good, false},
      {"empty", false, "ok", "", false},
  };
  kvtest::DownloadPoint plain;
  kvtest::DownloadPoint tls(ca_.cert(), ca_.key());
  ASSERT_TRUE(plain.ok() && tls.ok());
  // Each case writes the old configuration afresh, so a refused answer can be seen to leave it
  // untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::DownloadPoint& point = c.https ? tls : plain;
    const size_t seen = point.Requests().size();
    point.Put("cfg.html", c.body);
    // The script tells the download point how to answer the next request for the path, for example
    // with a 404 or by cutting the body short.
    point.Script(std::string("{\"/cfg.html\": [\"") + c.mode + "\"]}");
    { std::ofstream(kv::DataFolder() / "Cfg.cfg", std::ios::binary | std::ios::trunc) << old_cfg; }
    std::atomic<bool> stop{false};
    const int64_t r = ConfigRefreshWorker::Fetch(point.Url("/cfg.html?cver=3"), kv::DataFolder(), stop);
    EXPECT_EQ(r == kv::kDownloadOk, c.replaced) << r;
    const std::string now = kvtest::ReadFile(kv::DataFolder() / "Cfg.cfg");
    // A replaced file holds the swapped body, not the bytes served.
    EXPECT_EQ(now, c.replaced ? Swapped(c.body) : old_cfg);
    // No temporary file is left behind, whether the answer was taken or refused.
    EXPECT_FALSE(fs::exists(kv::DataFolder() / "cfgex.new"));
    // Exactly one request per case shows the worker does not retry, and the query given in the
    // address reaches the server unchanged.
    ASSERT_EQ(point.Requests().size(), seen + 1);
    EXPECT_NE(point.Requests()[seen].find("\"/cfg.html?cver=3\""), std::string::npos);
  }
  // The product's reader takes the refreshed file as it is stored.
  kvtest::DownloadPoint& point = plain;
  point.Put("cfg.html", good);
  std::atomic<bool> stop{false};
  // This address has no query, so the swap is checked against the real reader.
  ASSERT_EQ(ConfigRefreshWorker::Fetch(point.Url("/cfg.html"), kv::DataFolder(), stop), kv::kDownloadOk);
  kv::CInteractionProfile profile;
  ASSERT_TRUE(profile.LoadFromFile());
  // The value 5 comes from RefreshTimeout=5 in the served text, which the reader can only find if
  // it undoes the swap.
  EXPECT_EQ(profile.GetRefreshTimeout(), 5);
}

TEST_F(DownloadWorkersTest, RefreshOfAnUntrustedServerOrAStoppedOneFails) {
  { std::ofstream(kv::DataFolder() / "Cfg.cfg") << "old"; }
  // A certificate the CA setting does not vouch for.
  kvtest::TestCa other;
  ASSERT_TRUE(other.ok());
  {
    kvtest::DownloadPoint point(other.cert(), other.key());
    point.Put("cfg.html", "new");
    std::atomic<bool> stop{false};
    const int64_t r = ConfigRefreshWorker::Fetch(point.Url("/cfg.html"), kv::DataFolder(), stop);
    // Failures of the connection itself, here a certificate outside the trusted CA, come back as
    // values above kDownloadTransportBase.
    EXPECT_GT(r, kv::kDownloadTransportBase);
  }
  // A server that never answers, stopped through the worker.
  kvtest::DownloadPoint point(ca_.cert(), ca_.key());
  point.Put("cfg.html", "new");
  point.Script("{\"/cfg.html\": [\"hang\"]}");
  std::mutex mu;
  std::vector<std::pair<int, int64_t>> posts;
  {
    // The callback runs on the worker's thread, so the list of posts is guarded by a mutex.
    ConfigRefreshWorker worker(point.Url("/cfg.html"), kv::DataFolder(), [&](int c, int64_t l) {
      std::lock_guard<std::mutex> lock(mu);
      posts.emplace_back(c, l);
    });
    worker.Start();
    // The address given had no query, yet the server saw "?cver=3", so the worker adds it itself.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return point.Requests().size() == 1; }, 10s));
    EXPECT_NE(point.Requests()[0].find("\"/cfg.html?cver=3\""), std::string::npos);
    EXPECT_TRUE(worker.IsRunning());
    worker.RequestStop();
    // The wait succeeding within 3s shows a stop request ends a transfer the server never answers.
    EXPECT_TRUE(worker.Wait(3s));
  }
  ASSERT_EQ(posts.size(), 1u);
  // A stopped refresh posts exactly once, with the stopped result as its value.
  EXPECT_EQ(posts[0], std::make_pair(32868, int64_t{kv::kDownloadStopped}));
  EXPECT_EQ(kvtest::ReadFile(kv::DataFolder() / "Cfg.cfg"), "old");
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "cfgex.new"));
}

TEST_F(DownloadWorkersTest, UpdateIsKeptOnlyWhenWholeOfTheRightTypeOverHttpsAndSigned) {
  const std::string program(100000, '\x7f');
  const fs::path target = kv::DownloadedUpdate::DefaultPath();
  EXPECT_EQ(target, kv::DataFolder() / "updates" / "update");
  kvtest::UpdateSigner signer;
  // Its signatures are expected to be refused as unsigned.
  kvtest::UpdateSigner stranger(false);
  ASSERT_TRUE(signer.ok() && stranger.ok());
  const std::string good = signer.Sign(program);
  // A signature file is the version "3.22" (4 characters), a space, two hex digits per signature
  // byte and a newline.
  ASSERT_EQ(good.size(), 4 + 1 + 2 * kv::DownloadedUpdate::kSignatureBytes + 1) << good;
  std::string flipped = good;
  // Index 10 falls inside the hex digits, which start at index 5, so one digit of the signature
  // changes.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The signature of 3.22, with the version of the file changed to 4.0.
  const std::string relabelled = "4.0" + good.substr(4);
  struct Case {
    const char* name;
    bool https;
    const char* mode;
    std::optional<std::string> signature;  // nothing: no signature file
    int64_t result;                        // kAnyFailure: any result but ok and unsigned
  };
  constexpr int64_t kAnyFailure = -1;
  // The version cases show that 3.21 counts as not newer and 3.9 is older than it, so the minor
  // number is compared as a number; a signature is only accepted over https, with a content type
  // of application/octet-stream in any letter case and the whole body.
  const Case cases[] = {
      {"https, octet-stream, signed", true, "ok", good, kv::kDownloadOk},
      {"type in another case", true, "type:Application/Octet-Stream", good, kv::kDownloadOk},
      {"text/html", true, "type:text/html", good, kAnyFailure},
      {"http address", false, "ok", good, kAnyFailure},
      {"truncated", true, "truncated", good, kAnyFailure},
      {"404", true, "404", good, kAnyFailure},
      {"no signature", true, "ok", std::nullopt, kv::kDownloadUnsigned},
      {"signed by another key", true, "ok", stranger.Sign(program), kv::kDownloadUnsigned},
      {"signature of other bytes", true, "ok", signer.Sign(program + "x"), kv::kDownloadUnsigned},
      {"altered signature", true, "ok", flipped, kv::kDownloadUnsigned},
      {"signature with a byte more", true, "ok", good + "x", kv::kDownloadUnsigned},
      {"empty signature", true, "ok", std::string(), kv::kDownloadUnsigned},
      {"the bytes alone signed, as before versions were", true, "ok", signer.SignRaw(program), kv::kDownloadUnsigned},
      {"a signature relabelled with another version", true, "ok", relabelled, kv::kDownloadUnsigned},
      {"a newer major version", true, "ok", signer.Sign(program, "4.0"), kv::kDownloadOk},
      {"the installed version again", true, "ok", signer.Sign(program, "3.21"), kv::kDownloadNotNewer},
      {"an older version", true, "ok", signer.Sign(program, "3.9"), kv::kDownloadNotNewer},
      {"an older major version", true, "ok", signer.Sign(program, "2.99"), kv::kDownloadNotNewer},
  };
  kvtest::DownloadPoint plain;
  kvtest::DownloadPoint tls(ca_.cert(), ca_.key());
  ASSERT_TRUE(plain.ok() && tls.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::DownloadPoint& point = c.https ? tls : plain;
    point.Put("update.exe", program);
    // The signature of the previous case is removed first, so the no-signature case really has
    // none.
    fs::remove(point.Root() / "update.exe.sig");
    if (c.signature) point.Put("update.exe.sig", *c.signature);
    point.Script(std::string("{\"/update.exe\": [\"") + c.mode + "\"]}");
    std::vector<int64_t> progress;
    std::atomic<bool> stop{false};
    // Every progress post carries kProgressCommand; its value is a percentage.
    const int64_t r = UpdateDownloadWorker::Fetch(point.Url("/update.exe"), target, stop, [&](int cmd, int64_t l) {
      EXPECT_EQ(cmd, UpdateDownloadWorker::kProgressCommand);
      progress.push_back(l);
    });
    const bool kept = c.result == kv::kDownloadOk;
    if (c.result == kAnyFailure) {
      EXPECT_NE(r, kv::kDownloadOk);
      EXPECT_NE(r, kv::kDownloadUnsigned);
    } else {
      EXPECT_EQ(r, c.result);
    }
    EXPECT_EQ(fs::exists(target), kept);
    // The partial file is gone after success and after every failure alike.
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    if (kept) {
      EXPECT_EQ(kvtest::ReadFile(target), program);
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // A kept update can be run only by its owner.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), 100);
      EXPECT_GE(progress.front(), 0);
      // This copy's own download runs once; nothing else does.
      EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), target);
      EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), std::nullopt);
    } else {
      EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), std::nullopt);
    }
  }
  // Only the https address's own signature is asked for.
  EXPECT_EQ(UpdateDownloadWorker::SignatureUrl("https://h/p/update.exe?v=3"), "https://h/p/update.exe.sig?v=3");
}

// The test key counts only while the test's own code trusts it: nothing in the
// environment chooses a key.
TEST_F(DownloadWorkersTest, TheTestKeyIsTrustedOnlyWhileTheTestSetsIt) {
  const fs::path file = kv::DataFolder() / "program";
  { std::ofstream(file, std::ios::binary) << "program"; }
  std::string signature, hex;
  {
    kvtest::UpdateSigner signer;
    ASSERT_TRUE(signer.ok());
    signature = signer.Sign("program");
    // While the signer exists its key is trusted.
    EXPECT_EQ(kv::DownloadedUpdate::Check(file, signature), kv::DownloadedUpdate::Verdict::kGood);
    // Lower-case hex of the public key, two digits per byte, so 0xa5 becomes "a5".
    for (unsigned char c : signer.PublicKey()) {
      hex += "0123456789abcdef"[c >> 4];
      hex += "0123456789abcdef"[c & 15];
    }
  }
  // Once the signer is destroyed the same signature no longer counts.
  EXPECT_EQ(kv::DownloadedUpdate::Check(file, signature), kv::DownloadedUpdate::Verdict::kUnsigned);
  kvtest::ScopedEnv old_variable("KV_UPDATE_TEST_KEY", hex);
  // Putting the key's hex into this variable does not make it trusted again.
  EXPECT_EQ(kv::DownloadedUpdate::Check(file, signature), kv::DownloadedUpdate::Verdict::kUnsigned);
}

// The signature file: one line, a version without leading zeros and 128 hex digits.
TEST_F(DownloadWorkersTest, SignatureFilesAreReadStrictly) {
  const std::string hex(128, 'a');
  struct Case {
    std::string text;
    bool ok;
    int major, minor;
  };
  // A major of up to four digits and a minor of up to two are accepted, with hex in either case;
  // any leading zero, doubled space, wrong digit count, non-hex digit, sign or second line is
  // refused.
  const Case cases[] = {
      {"3.22 " + hex, true, 3, 22},          {"3.22 " + hex + "\n", true, 3, 22},
      {"3.22 " + hex + "\r\n", true, 3, 22}, {"0.0 " + std::string(128, 'F'), true, 0, 0},
      {"9999.99 " + hex, true, 9999, 99},    {"3.05 " + hex, false, 0, 0},
      {"03.5 " + hex, false, 0, 0},          {"3.100 " + hex, false, 0, 0},
      {"10000.1 " + hex, false, 0, 0},       {"3 " + hex, false, 0, 0},
      {"3.22  " + hex, false, 0, 0},         {"3.22 " + hex.substr(1), false, 0, 0},
      {"3.22 " + hex + "0", false, 0, 0},    {"3.22 " + hex.substr(1) + "g", false, 0, 0},
      {"-3.22 " + hex, false, 0, 0},         {"3.22 " + hex + "\n\n", false, 0, 0},
      {"", false, 0, 0},                     {std::string(300, '1'), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = kv::DownloadedUpdate::ParseSignatureFile(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!s) continue;
    EXPECT_EQ(s->major, c.major);
    EXPECT_EQ(s->minor, c.minor);
    EXPECT_EQ(s->bytes.size(), kv::DownloadedUpdate::kSignatureBytes);
  }
  // The signed text names the version, which is why a signature over the bytes alone or one with
  // its version changed is refused.
  EXPECT_EQ(kv::DownloadedUpdate::SignedText(3, 22), "tolvenmarkgate_accel update 3.22\n");
}

TEST_F(DownloadWorkersTest, AStoppedOrChangedUpdateIsNotRun) {
  const fs::path target = kv::DownloadedUpdate::DefaultPath();
  kvtest::UpdateSigner signer;
  ASSERT_TRUE(signer.ok());
  kvtest::DownloadPoint point(ca_.cert(), ca_.key());
  point.Put("update.exe", std::string(5000, 'u'));
  point.Put("update.exe.sig", signer.Sign(std::string(5000, 'u')));
  // The download point never answers, so only a stop can end the worker.
  point.Script("{\"/update.exe\": [\"hang\"]}");
  std::vector<std::pair<int, int64_t>> posts;
  std::mutex mu;
  {
    UpdateDownloadWorker worker(point.Url("/update.exe"), target, [&](int c, int64_t l) {
      std::lock_guard<std::mutex> lock(mu);
      posts.emplace_back(c, l);
    });
    worker.Start();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return point.Requests().size() == 1; }, 10s));
    worker.RequestStop();
    EXPECT_TRUE(worker.Wait(3s));
  }
  ASSERT_FALSE(posts.empty());
  // The last post is the stopped result.
  EXPECT_EQ(posts.back(), std::make_pair(32869, int64_t{kv::kDownloadStopped}));
  EXPECT_FALSE(fs::exists(target));

  // A file changed after its download is not the one that was checked.
  std::atomic<bool> stop{false};
  ASSERT_EQ(UpdateDownloadWorker::Fetch(point.Url("/update.exe"), target, stop, [](int, int64_t) {}), kv::kDownloadOk);
  { std::ofstream(target, std::ios::binary | std::ios::trunc) << std::string(5000, 'v'); }
  EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), std::nullopt);
  // Nor is a file nobody recorded.
  EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), std::nullopt);
}

}  // namespace
