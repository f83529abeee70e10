// The library's web, network and script-host exports, against the service's download
// point over loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "common/SwapNibbles.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents; the stream is flushed and closed when it goes out of scope.
void PutFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets a variable for one scope, or removes it when value is null, and on destruction puts back
// the earlier value or its absence.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set, so the destructor removes it again.
  std::optional<std::string> old_;
};

class WebExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body.
    if (!point_.ok()) GTEST_SKIP() << "python3 download point did not start";
  }
  kvtest::KvRootScope root_;
  kvtest::DownloadPoint point_;
};

TEST_F(WebExports, PageFetchGivesAZeroEndedCopyOnlyOnSuccess) {
  // The body is 18 bytes: [legacy] is 8, CRLF 2, Port=1 6 and CRLF 2, which is the length the ok
  // case expects.
  point_.Put("cfg.html", "[legacy]\r\nPort=1\r\n");
  point_.Put("empty", "");
  struct Case {
    const char* name;
    const char* script;
    const char* path;
    bool ok;
    int length;
  };
  // The script for a path picks the download point's answer: [] serves the file, and the others
  // give an error code, a cut-off body or a 70000-byte body, each of which makes the fetch fail.
  const Case cases[] = {
      {"ok", "[]", "/cfg.html", true, 18},
      {"empty", "[]", "/empty", true, 0},
      {"404", "[\"404\"]", "/cfg.html", false, -1},
      {"500", "[\"500\"]", "/cfg.html", false, -1},
      {"truncated", "[\"truncated\"]", "/cfg.html", false, -1},
      {"70000 bytes", "[\"large:70000\"]", "/cfg.html", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    point_.Script(std::string("{\"/cfg.html\": ") + c.script + "}");
    unsigned char* out = nullptr;
    int length = -1;
    // On success the library allocates a copy and sets length; on failure out stays null and
    // length keeps -1.
    EXPECT_EQ(getFromWeb1(&out, &length, point_.Url(c.path).c_str()), c.ok);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(out != nullptr, c.ok);
    if (out) {
      // The five bytes past the body are zero, even when the body is empty.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(out[c.length + i], 0);
      // The buffer belongs to the library and is released through freeMemory.
      freeMemory(out);
    }
  }
}

TEST_F(WebExports, ConditionalFetch) {
  point_.Put("menu.ico", "ICON");
  unsigned char* out = nullptr;
  int length = -1;
  // A reference time a day ahead: not modified.
  uint64_t later = kv::FileTimeFromCalendarMs(kv::CalendarNowMs() + 86400000);
  KvFileTime t{static_cast<uint32_t>(later), static_cast<uint32_t>(later >> 32)};
  // With a reference time after the file's time, the file is not modified, so the call returns
  // false and no buffer.
  EXPECT_FALSE(getFromWeb2(&out, &length, &t, point_.Url("/menu.ico").c_str()));
  EXPECT_EQ(out, nullptr);
  uint64_t earlier = kv::FileTimeFromCalendarMs(kv::CalendarNowMs() - 86400000);
  t = {static_cast<uint32_t>(earlier), static_cast<uint32_t>(earlier >> 32)};
  ASSERT_TRUE(getFromWeb2(&out, &length, &t, point_.Url("/menu.ico").c_str()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "ICON");
  freeMemory(out);
}

TEST_F(WebExports, DownloadSignalsItsEventAndReplacesOnlyOnSuccess) {
  std::string body(100000, 'd');
  point_.Put("av.dat", body);
  fs::path dest = kv::DataFolder() / "av.dat";
  struct Case {
    const char* name;
    std::string url;
    bool replaced;
  };
  const Case cases[] = {
      {"unreachable", "http://127.0.0.1:" + std::to_string(kvtest::FreeTcpPort()) + "/av.dat", false},
      {"404", point_.Url("/missing"), false},
      {"ok", point_.Url("/av.dat"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old contents, so a replacement shows.
    PutFile(dest, "old");
    // The call returns an event that the caller owns and deletes; the event is signaled when the
    // download ends, whether it failed or not.
    auto* done = static_cast<kv::NamedEvent*>(downloadFileAsynch("av.dat", c.url.c_str()));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->Wait(std::chrono::seconds(30)), kv::ObjectWaitResult::kSignaled);
    delete done;
    EXPECT_EQ(ReadFile(dest), c.replaced ? body : "old");
  }
}

TEST(NetworkExports, ConnectionStateAndDialUp) {
  kvtest::KvRootScope root;
  {
    // The network state comes from KV_NET_STATE here: a modem beside a LAN gives kind 2, and none
    // gives false with kind 0.
    ScopedEnv e("KV_NET_STATE", "lan+modem");
    int kind = -1;
    EXPECT_TRUE(CheckNetworkConnection(&kind));
    EXPECT_EQ(kind, 2);
  }
  {
    ScopedEnv e("KV_NET_STATE", "none");
    int kind = -1;
    EXPECT_FALSE(CheckNetworkConnection(&kind));
    EXPECT_EQ(kind, 0);
  }
  char entry[16] = "e", user[16] = "u";
  {
    ScopedEnv e("KV_RAS_CONNECTIONS", nullptr);
    // With no connections the call fails and leaves both buffers as they were.
    EXPECT_FALSE(getRASConnection(entry, sizeof entry, user, sizeof user));
    EXPECT_STREQ(entry, "e");
    EXPECT_STREQ(user, "u");
  }
  {
    // Entries take the form entry|user|state and are separated by semicolons. Of the two connected
    // entries the last one is reported, and the entry that is off is passed over.
    ScopedEnv e("KV_RAS_CONNECTIONS", "First|ann|connected;Idle|bob|off;Last|cy|connected");
    EXPECT_TRUE(getRASConnection(entry, sizeof entry, user, sizeof user));
    EXPECT_STREQ(entry, "Last");
    EXPECT_STREQ(user, "cy");
  }
}

TEST(NetworkExports, Autodial) {
  kvtest::KvRootScope root;
  const char* path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  struct Case {
    const char* name;
    std::optional<uint32_t> no_net, enable;
    const char* autodial;
    int result;
  };
  // Result codes: 1 with neither value set, 2 with EnableAutodial alone, 3 when NoNetAutodial
  // forces dialing and no dial-up answers, and 0 when KV_AUTODIAL makes the dial succeed.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, nullptr, 1},
      {"enabled only", std::nullopt, 1u, nullptr, 2},
      {"forced, no dial-up", 1u, 1u, nullptr, 3},
      {"forced, dial works", 1u, 0u, "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::CurrentUser, path);
    auto key = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, path);
    ASSERT_TRUE(key);
    if (c.no_net) {
      ASSERT_FALSE(key->SetDword("NoNetAutodial", *c.no_net));
    }
    if (c.enable) {
      ASSERT_FALSE(key->SetDword("EnableAutodial", *c.enable));
    }
    ScopedEnv e("KV_AUTODIAL", c.autodial);
    EXPECT_EQ(EstablishNetworkConnection(), c.result);
  }
}

TEST(ScriptExports, HostLifecycleAndFiles) {
  kvtest::KvRootScope root;
  // Before StartMsHtmlConfig, Execute gives -1 and getArgStr gives null.
  EXPECT_EQ(Execute("1"), -1) << "no host yet";
  EXPECT_EQ(getArgStr("x", 0), nullptr);
  ASSERT_TRUE(StartMsHtmlConfig());
  EXPECT_FALSE(StartMsHtmlConfig()) << "one host per process";
  // The page's r element starts at 12, and the script function sets it to the sum of its two
  // arguments' lengths.
  std::string page =
      "<script>function AdProbable(a, b) { document.all.item('r').value = a.length + b.length; }</script>"
      "<RESULT_I_1 id=\"r\" value=\"12\"><input name=\"s\" value=\"text\">";
  std::string swapped = page;
  // The file is stored nibble-swapped; readLocal and writeLocal with true undo and redo the swap.
  kv::SwapNibbles(swapped.data(), swapped.size());
  PutFile(kv::DataFolder() / "cfg.html", swapped);
  EXPECT_NE(readLocal(true, "cfg.html"), 0u);
  // Execute returns the value of r after running its text, so a plain 1 gives the page's 12.
  EXPECT_EQ(Execute("1"), 12);
  // %s formats as printf does, and the quotes inside the arguments reach the script intact: ab"c
  // is 4 characters and d' is 2, so r becomes 6.
  EXPECT_EQ(Execute("AdProbable(\"%s\",\"%s\")", "ab\"c", "d'"), 6);
  EXPECT_STREQ(getArgStr("s", 0), "text");
  // While a host exists, a missing element gives an empty string, not null.
  EXPECT_STREQ(getArgStr("missing", 0), "");
  int v = 0;
  EXPECT_TRUE(getArgInt(&v, "r", 0));
  EXPECT_EQ(v, 6);
  // The value text is not a number, so getArgInt fails.
  EXPECT_FALSE(getArgInt(&v, "s", 0));
  // Saved with the same flag, the file comes back byte for byte.
  ASSERT_TRUE(writeLocal(true, "copy.html"));
  EXPECT_EQ(ReadFile(kv::DataFolder() / "copy.html"), swapped);
  EXPECT_EQ(readLocal(false, "missing.html"), 0u);
  EXPECT_FALSE(StopMsHtmlConfig());
  // After StopMsHtmlConfig the host is gone: Execute gives -1 again and writeLocal fails.
  EXPECT_EQ(Execute("1"), -1);
  EXPECT_FALSE(writeLocal(false, "copy.html"));
  EXPECT_FALSE(ShutdownKVRCLNT());
}

}  // namespace
