// Each user's own pair of proxy ports: the choice of a pair (the configured one for the
// first user, the next free one for each other user, never a port another user claims
// or listens on), its claims in root's folder, and its record in the user's own hive,
// which the product's settings then give to every program of that user. Other users
// are played by children that gave up root (so most rows need root).
#include "platform/UserPorts.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "platform/NetSocket.h"
#include "platform/ProductSettings.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace user_ports_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
// Further unprivileged users, by number.
constexpr uid_t kOther = 65533;
constexpr uid_t kThird = 65532;
constexpr uid_t kFourth = 65531;
constexpr uid_t kFifth = 65530;
constexpr milliseconds kLong{20000};

bool Bindable(uint32_t port) {
  if (port > 65535) return false;
  auto s = net::OpenListener({net::kLoopbackAddress, static_cast<uint16_t>(port)});
  if (!s) return false;
  (void)net::Close(*s);
  return true;
}

// A pair of ports 500 apart whose pairs up to 50 steps above were free a moment ago.
// Taken below the kernel's ephemeral range (32768 and up), as the product's own ports
// are: there the source ports of a busy machine's connections take ports at random.
PortPair FreePair() {
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<uint32_t> base(10000, 31000);
  for (int i = 0; i < 200; ++i) {
    const uint32_t p = base(pick);
    bool free = true;
    for (uint32_t step = 0; step <= 50 && free; ++step) free = Bindable(p + step) && Bindable(p + 500 + step);
    if (free) return {static_cast<uint16_t>(p), static_cast<uint16_t>(p + 500)};
  }
  return {};
}

// A listener on 127.0.0.1:port owned by `uid` (another uid only as root).
int ListenAs(uid_t uid, uint16_t port) {
  const uid_t own = ::geteuid();
  if (uid != own) ::setfsuid(uid);
  auto s = net::OpenListener({net::kLoopbackAddress, port});
  if (uid != own) ::setfsuid(own);
  return s ? *s : -1;
}

std::string Text(const PortPair& p) { return std::to_string(p.proxy) + "/" + std::to_string(p.passThrough); }

// Root's claims folder, as scripts/install-machine makes it (sticky, group-writable).
fs::path MakeClaimsFolder(const kvtest::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  const fs::path claims = dir.path() / "ports";
  fs::create_directory(claims);
  ::chmod(claims.c_str(), 01777);
  return claims;
}

uid_t OwnerOf(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The child's side: becomes KVTEST_UID, chooses with the parent's claims folder and
// writes the outcome ("proxy/pass changed claimed", or "error") to KVTEST_OUT.
void ChildChooses() {
  const uid_t uid = static_cast<uid_t>(std::stoul(kvtest::EnvText("KVTEST_UID")));
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  const PortPair configured{static_cast<uint16_t>(std::stoul(kvtest::EnvText("KVTEST_PROXY"))),
                            static_cast<uint16_t>(std::stoul(kvtest::EnvText("KVTEST_PASS")))};
  std::optional<PortPair> recorded;
  if (!kvtest::EnvText("KVTEST_RECORDED_PROXY").empty())
    recorded = PortPair{static_cast<uint16_t>(std::stoul(kvtest::EnvText("KVTEST_RECORDED_PROXY"))),
                        static_cast<uint16_t>(std::stoul(kvtest::EnvText("KVTEST_RECORDED_PASS")))};
  auto taken = UserPorts::Choose(configured, recorded, kvtest::EnvText("KVTEST_CLAIMS"));
  std::ofstream out(kvtest::EnvText("KVTEST_OUT"));
  if (!taken) {
    out << "error";
    return;
  }
  out << Text(taken->pair) << " " << taken->changed << " " << taken->claimed;
}

class UserPortsTest : public ::testing::Test {
 protected:
  // What a child of `uid` chose.
  std::string ChooseAs(uid_t uid, const PortPair& configured, const fs::path& claims,
                       std::optional<PortPair> recorded = std::nullopt) {
    const fs::path out = dir_.path() / ("out-" + std::to_string(++runs_));
    std::map<std::string, std::string> env{{"KVTEST_UID", std::to_string(uid)},
                                           {"KVTEST_PROXY", std::to_string(configured.proxy)},
                                           {"KVTEST_PASS", std::to_string(configured.passThrough)},
                                           {"KVTEST_CLAIMS", claims.string()},
                                           {"KVTEST_OUT", out.string()}};
    if (recorded) {
      env["KVTEST_RECORDED_PROXY"] = std::to_string(recorded->proxy);
      env["KVTEST_RECORDED_PASS"] = std::to_string(recorded->passThrough);
    }
    ::chmod(dir_.path().c_str(), 0777);
    EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(), env), kLong), 0);
    return kvtest::ReadFileText(out);
  }

  kvtest::TempDir dir_;
  int runs_ = 0;
};

TEST_F(UserPortsTest, ChoosesTheConfiguredPairOrTheNextFreeOne) {
  if (kvtest::IsChild()) return;
  const PortPair c = FreePair();
  ASSERT_NE(c.proxy, 0);
  const PortPair next{static_cast<uint16_t>(c.proxy + 1), static_cast<uint16_t>(c.passThrough + 1)};
  const PortPair third{static_cast<uint16_t>(c.proxy + 2), static_cast<uint16_t>(c.passThrough + 2)};
  struct Case {
    const char* name;
    std::optional<uid_t> listener;  // who listens on the configured proxy port
    bool on_pass;          // ... on its pass-through port instead
    std::optional<PortPair> recorded;
    PortPair want;
    bool changed;
    bool needs_root;
  } const cases[] = {
      {"nothing recorded, nothing in the way", std::nullopt, false, std::nullopt, c, false, false},
      {"the caller's own proxy listens there", ::geteuid(), false, std::nullopt, c, false, false},
      {"another user listens on the proxy port", kNobody, false, std::nullopt, next, true, true},
      {"another user listens on the pass-through port", kNobody, true, std::nullopt, next, true, true},
      {"a recorded pair stays", std::nullopt, false, third, third, false, false},
      {"a recorded pair stays while another user listens on the configured one", kNobody, false, third, third, false,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_root && ::geteuid() != 0) continue;
    const int held = k.listener ? ListenAs(*k.listener, k.on_pass ? c.passThrough : c.proxy) : -1;
    if (k.listener) {
      ASSERT_GE(held, 0);
    }
    auto taken = UserPorts::Choose(c, k.recorded, {});
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    EXPECT_EQ(Text(taken->pair), Text(k.want));
    EXPECT_EQ(taken->changed, k.changed);
    EXPECT_FALSE(taken->claimed);  // no claims folder here
    if (held >= 0) ::close(held);
  }
  // No pair at all: the configured one is out of range above.
  EXPECT_EQ(UserPorts::Choose({65535, 65535}, std::nullopt, {}).error(), std::errc::address_in_use);
}

TEST_F(UserPortsTest, UsersClaimPairsApartFromEachOther) {
  if (kvtest::IsChild()) return ChildChooses();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as several users";
  const fs::path claims = MakeClaimsFolder(dir_);
  const PortPair c = FreePair();
  ASSERT_NE(c.proxy, 0);
  auto pair = [&](int step) {
    return PortPair{static_cast<uint16_t>(c.proxy + step), static_cast<uint16_t>(c.passThrough + step)};
  };
  // The first user takes the configured pair and claims it; nothing of theirs listens
  // now (logged out), yet the next users keep away from it.
  EXPECT_EQ(ChooseAs(kNobody, c, claims), Text(pair(0)) + " 0 1");
  EXPECT_EQ(OwnerOf(claims / std::to_string(c.proxy)), kNobody);
  EXPECT_EQ(OwnerOf(claims / std::to_string(c.passThrough)), kNobody);
  EXPECT_EQ(ChooseAs(kOther, c, claims), Text(pair(1)) + " 1 1");
  // Each keeps their own at the next choice.
  EXPECT_EQ(ChooseAs(kNobody, c, claims, pair(0)), Text(pair(0)) + " 0 1");
  EXPECT_EQ(ChooseAs(kOther, c, claims, pair(1)), Text(pair(1)) + " 0 1");
  // Another user's claim of one port of a pair keeps the whole pair away.
  std::ofstream(claims / std::to_string(c.passThrough + 2)).put('x');
  EXPECT_EQ(ChooseAs(kThird, c, claims), Text(pair(3)) + " 1 1");
  // A recorded pair of which another user claimed a port meanwhile (recorded before the
  // claims existed) is given up for a free one, and the caller's own claim of it goes.
  const PortPair stale = pair(40);
  std::ofstream(claims / std::to_string(stale.proxy)).put('x');
  ASSERT_EQ(::chown((claims / std::to_string(stale.proxy)).c_str(), kFourth, kFourth), 0);
  std::ofstream(claims / std::to_string(stale.passThrough)).put('x');
  EXPECT_EQ(ChooseAs(kFourth, c, claims, stale), Text(pair(4)) + " 1 1");
  EXPECT_FALSE(fs::exists(claims / std::to_string(stale.proxy)));
  EXPECT_EQ(OwnerOf(claims / std::to_string(c.proxy + 4)), kFourth);
  // A link planted under a port's name is no claim of the caller's: the pair is passed by.
  fs::create_symlink("/etc/passwd", claims / std::to_string(c.proxy + 5));
  EXPECT_EQ(ChooseAs(kFifth, c, claims), Text(pair(6)) + " 1 1");
}

TEST_F(UserPortsTest, AUserWhoMayNotClaimStillChoosesApartFromClaims) {
  if (kvtest::IsChild()) return ChildChooses();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as several users";
  const fs::path claims = MakeClaimsFolder(dir_);
  const PortPair c = FreePair();
  ASSERT_NE(c.proxy, 0);
  EXPECT_EQ(ChooseAs(kNobody, c, claims), Text(c) + " 0 1");
  ::chmod(claims.c_str(), 01755);  // the group's folder; this user is not in it
  const PortPair next{static_cast<uint16_t>(c.proxy + 1), static_cast<uint16_t>(c.passThrough + 1)};
  EXPECT_EQ(ChooseAs(kOther, c, claims), Text(next) + " 1 0");
  EXPECT_FALSE(fs::exists(claims / std::to_string(next.proxy)));
}

// Take records the pair in the caller's own hive, where the product's settings read it
// for every program of that user; the environment's ports and root take nothing.
TEST_F(UserPortsTest, TheTakenPairIsTheUsersOwnSetting) {
  if (kvtest::IsChild()) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    ASSERT_FALSE(UserPorts::Recorded());
    const ProductSettings before = ProductSettings::Load();
    EXPECT_EQ(before.proxyPort, kDefaultProxyPort);
    auto taken = UserPorts::Take();
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    ASSERT_TRUE(UserPorts::Recorded());
    EXPECT_EQ(Text(*UserPorts::Recorded()), Text(taken->pair));
    const ProductSettings after = ProductSettings::Load();
    EXPECT_EQ(after.proxyPort, taken->pair.proxy);
    EXPECT_EQ(after.passThroughPort, taken->pair.passThrough);
    // A second take keeps it.
    auto again = UserPorts::Take();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Text(again->pair), Text(taken->pair));
    EXPECT_FALSE(again->changed);
    // The environment's ports hold over it, and take nothing.
    ::setenv("KV_PROXY_PORT", "40001", 1);
    EXPECT_EQ(ProductSettings::Load().proxyPort, 40001);
    auto env = UserPorts::Take();
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->pair.proxy, 40001);
    EXPECT_FALSE(env->changed);
    EXPECT_EQ(Text(*UserPorts::Recorded()), Text(taken->pair));
    return;
  }
  if (::geteuid() == 0) {
    // Root runs no proxy: nothing is taken or recorded for it.
    kvtest::KvRootScope root;
    auto taken = UserPorts::Take();
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(taken->changed);
    EXPECT_FALSE(UserPorts::Recorded());
  } else {
    GTEST_SKIP() << "needs root to run the caller as an ordinary user";
  }
  ::chown(dir_.path().c_str(), kNobody, kNobody);
  EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(),
                                                {{"KV_ROOT", dir_.str()}, {"KV_PROXY_PORT", ""},
                                                 {"KV_PASSTHROUGH_PORT", ""}}),
                              kLong),
            0);
}

}  // namespace user_ports_test
}  // namespace kv
