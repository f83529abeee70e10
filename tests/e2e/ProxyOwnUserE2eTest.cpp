// The proxy is its user's alone: a program of another user is refused on both ports with
// a short answer, while the proxy goes on serving its own user. The other user's side
// runs unprivileged (setpriv), so the test needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kOwnUserRefusal = "serves only the programs of the user who started it";
constexpr const char* kOwnUserProxyPage = "This is the tolvenmarkgate accelerator proxy";
constexpr const char* kOwnUserAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// What a raw client reads from a port after sending `text`, until the other side closes.
std::string OwnUserExchange(int port, const std::string& text, bool as_nobody) {
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=20)\n"
      "s.sendall(sys.argv[2].encode())\n"
      "d=b''\n"
      "try:\n"
      " while True:\n"
      "  c=s.recv(4096)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "except (ConnectionResetError, socket.timeout): pass\n"
      "sys.stdout.write(d.decode('latin-1'))\n";
  return kvtest::CommandOutput(std::string(as_nobody ? kOwnUserAsNobody : "") + "/usr/bin/python3 -c \"" + script + "\" " +
                 std::to_string(port) + " '" + text + "'");
}

}  // namespace

TEST(ProxyOwnUser, AnotherUsersProgramsAreRefusedOnBothPorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  if (std::system("command -v curl >/dev/null && command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs curl and setpriv";
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_LOG"] = "all";
  ASSERT_EQ(proxy.Start(o), "");
  const std::string p = std::to_string(proxy.proxy_port());
  const std::string curl = "curl -s -m 20 --noproxy '' -w '\\n%{http_code}' -x http://127.0.0.1:" + p +
                           " http://127.0.0.1:" + p + "/";
  struct Case {
    const char* name;
    bool as_nobody;
  } const cases[] = {{"the proxy's own user", false}, {"another user", true}, {"its own user again", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The browser port: curl, as a browser asks.
    const std::string web = kvtest::CommandOutput((c.as_nobody ? std::string(kOwnUserAsNobody) : std::string()) + curl);
    if (c.as_nobody) {
      EXPECT_EQ(web.substr(web.size() < 4 ? 0 : web.size() - 4), "\n403") << web;
      EXPECT_NE(web.find(kOwnUserRefusal), std::string::npos) << web;
      EXPECT_EQ(web.find(kOwnUserProxyPage), std::string::npos) << web;
    } else {
      EXPECT_NE(web.find(kOwnUserProxyPage), std::string::npos) << web;
    }
    // The pass-through port: a redirected program's preamble, then its own bytes.
    const std::string pass = OwnUserExchange(proxy.pass_through_port(),
                                         "DestIP: 127.0.0.1\\r\\nDestPort: 1\\r\\nSrcExe: x\\r\\n#QUIT\\r\\n",
                                         c.as_nobody);
    if (c.as_nobody) {
      EXPECT_EQ(pass.rfind("421 ", 0), 0u) << pass;
      EXPECT_NE(pass.find(kOwnUserRefusal), std::string::npos) << pass;
    } else {
      EXPECT_EQ(pass.find(kOwnUserRefusal), std::string::npos) << pass;
    }
  }
  EXPECT_TRUE(proxy.IsRunning());
  EXPECT_NE(proxy.LogText().find("refused a program of user 65534"), std::string::npos);
}
