// The procedures of libKvlsp.so, loaded as the Winsock library loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <memory>

#include "ProviderTestUtil.h"

namespace kvlsp_test {
namespace {

// Loads the provider's shared library through the harness as the Winsock library would, so only
// its exported WSPStartup and the procedure table it returns are reachable.
class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.SetCatalog(StandardCatalog());
    // Start loads ProviderLib() under the provider's own catalog id kOwnId and fills t_.
    ASSERT_EQ(harness_.Start(ProviderLib(), kOwnId, &t_), 0);
  }
  void TearDown() override {
    int err = 0;
    t_.lpWSPCleanup(&err);
  }
  // Opens a stream socket through the chained catalog entry; a failure is reported but is not
  // fatal, and INVALID_SOCKET is returned.
  SOCKET NewSocket() {
    WSAPROTOCOL_INFOW info = harness_.FindEntry(kChainId)->info;
    int err = 0;
    SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
    EXPECT_NE(s, INVALID_SOCKET) << err;
    return s;
  }
  // Like NewSocket, then connects blocking and hands the accepted descriptor to *peer for the
  // caller to close.
  SOCKET Connected(Listener& l, int* peer) {
    SOCKET s = NewSocket();
    int err = 0;
    EXPECT_EQ(t_.lpWSPConnect(s, l.Addr(), sizeof l.addr, nullptr, nullptr, nullptr, nullptr, &err), 0) << err;
    *peer = l.Accept();
    return s;
  }
  Harness harness_;
  WSPPROC_TABLE t_{};
  // Reads the test base provider's call log and sets its switches.
  TestBase base_;
};

TEST_F(Procedures, OnlyWSPStartupIsExported) {
  // RTLD_NOLOAD only finds the library SetUp already loaded; the matching dlclose drops just this
  // extra reference.
  void* lib = dlopen(ProviderLib().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(dlsym(lib, "WSPStartup"), nullptr);
  // Internal C++ symbols, and those of a library built into the provider, must not be visible to
  // dlsym.
  for (const char* hidden : {"WSPSocket", "_ZN5kvlsp7StartupEP7WSPDATARK14WSPUPCALLTABLEP13WSPPROC_TABLE",
                             "sqlite3_open", "_ZN5kvlsp8ProviderEv"}) {
    EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
  }
  dlclose(lib);
}

TEST_F(Procedures, SocketHandlesAreTheDescriptors) {
  WSAPROTOCOL_INFOW info = harness_.FindEntry(kChainId)->info;
  // A reserved word set by the caller, to show which record reaches the base.
  info.dwProviderReserved = 9;
  int err = 0;
  SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
  ASSERT_NE(s, INVALID_SOCKET);
  // The base gets its own record with the caller's reserved word, and the overlapped flag.
  EXPECT_EQ(base_.Count("socket 1001 reserved 9 flags 1"), 1u) << base_.Log();
  // Handles are registered twice, first for the base's entry and then for the provider's, both
  // using the descriptor itself as the handle.
  auto handles = harness_.ModifiedHandles();
  ASSERT_EQ(handles.size(), 2u);  // the base's and the provider's
  EXPECT_EQ(handles[0], (std::pair<DWORD, SOCKET>{kBaseTcpId, s}));
  EXPECT_EQ(handles[1], (std::pair<DWORD, SOCKET>{kOwnId, s}));
  // F_GETFD succeeds only on an open descriptor, so s is a real file descriptor.
  EXPECT_GE(::fcntl(static_cast<int>(s), F_GETFD), 0);
  // Duplicate answers with the provider's entry, keeping the lower reserved word.
  WSAPROTOCOL_INFOW dup{};
  ASSERT_EQ(t_.lpWSPDuplicateSocket(s, 1, &dup, &err), 0);
  EXPECT_EQ(dup.dwCatalogEntryId, kChainId);
  // Not the 9 set on the caller's record at creation.
  EXPECT_EQ(dup.dwProviderReserved, 77u);
  // Address conversions reach the base with its own record.
  WCHAR text[64];
  DWORD length = 64;
  sockaddr_in a{};
  ASSERT_EQ(t_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof a, &info, text, &length, &err), 0);
  // Sent to the base under 1001, the same id its socket record was logged with above.
  EXPECT_EQ(base_.Count("addresstostring 1001"), 1u);
  EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0);
}

// Select rejects empty and oversized requests, fails the whole call on one unknown handle, and
// otherwise rewrites the sets to the ready sockets.
TEST_F(Procedures, Select) {
  Listener l;
  int peer = -1;
  SOCKET a = Connected(l, &peer);
  SOCKET b = NewSocket();
  int err = 0;
  WSAFD_SET none{};
  // All three sets empty, and all three null, are each refused with 10022.
  EXPECT_EQ(t_.lpWSPSelect(0, &none, &none, &none, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10022);
  EXPECT_EQ(t_.lpWSPSelect(0, nullptr, nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10022);

  // 65 sockets in one set (a caller may allocate a larger set).
  struct BigSet {
    unsigned fd_count;
    SOCKET fd_array[65];
  } big{};
  // The count is the caller's; 65 entries, all the same socket, are refused with 10055.
  big.fd_count = 65;
  for (auto& s : big.fd_array) s = a;
  EXPECT_EQ(t_.lpWSPSelect(0, reinterpret_cast<WSAFD_SET*>(&big), nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10055);

  WSAFD_SET unknown{};
  unknown.fd_count = 2;
  unknown.fd_array[0] = a;
  // One unknown handle among known ones fails the whole call with 10038.
  unknown.fd_array[1] = 999999;
  EXPECT_EQ(t_.lpWSPSelect(0, &unknown, nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10038);

  // a is writable, b (never connected) is not readable; the sets come back rewritten.
  ::send(peer, "x", 1, 0);
  // rd lists b before a, so finding a as the last remaining entry shows the set was compacted to
  // the ready sockets.
  WSAFD_SET rd{}, wr{};
  rd.fd_count = 2;
  rd.fd_array[0] = b;
  rd.fd_array[1] = a;
  wr.fd_count = 1;
  wr.fd_array[0] = a;
  timeval tv{1, 0};
  int n = t_.lpWSPSelect(0, &rd, &wr, nullptr, &tv, &err);
  // a counts once as readable, because the peer sent a byte, and once as writable, so the result
  // is at least 2.
  EXPECT_GE(n, 2);
  ASSERT_GE(rd.fd_count, 1u);
  EXPECT_EQ(rd.fd_array[rd.fd_count - 1], a);
  ASSERT_EQ(wr.fd_count, 1u);
  EXPECT_EQ(wr.fd_array[0], a);
  t_.lpWSPCloseSocket(a, &err);
  t_.lpWSPCloseSocket(b, &err);
  ::close(peer);
}

// For each extension GUID the lower provider is asked; the pointer returned is the provider's own
// for TransmitFile and AcceptEx and the lower one's otherwise, while an unknown GUID fails.
TEST_F(Procedures, ExtensionFunctions) {
  SOCKET s = NewSocket();
  int err = 0;
  struct Case {
    const char* name;
    GUID id;
    int rc;
    bool provider;  // the provider's own function, not the lower one
  };
  const GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const Case cases[] = {
      {"TransmitFile", WSAID_TRANSMITFILE, 0, true},
      {"AcceptEx", WSAID_ACCEPTEX, 0, true},
      {"GetAcceptExSockaddrs", WSAID_GETACCEPTEXSOCKADDRS, 0, false},
      {"unknown", unknown, SOCKET_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes the per-case count of lower ioctl calls exact.
    base_.clear();
    GUID id = c.id;
    void* fn = nullptr;
    DWORD ret = 0;
    err = 0;
    EXPECT_EQ(t_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &ret, nullptr,
                            nullptr, nullptr, &err),
              c.rc);
    EXPECT_EQ(base_.Count("ioctl "), 1u);  // the lower provider answered every one
    if (c.rc != 0) {
      // The lower provider was asked, but the GUID is unknown, so the error is 10045.
      EXPECT_EQ(err, 10045);
      continue;
    }
    Dl_info where{};
    // dladdr names the shared object that holds the returned function.
    ASSERT_NE(dladdr(fn, &where), 0);
    EXPECT_EQ(std::string(where.dli_fname).find(c.provider ? "libKvlsp.so" : "libkvlsp_testbase.so") !=
                  std::string::npos,
              true)
        << where.dli_fname;
  }
  // The provider's AcceptEx runs through the stack to the lower one, with lower sockets.
  GUID id = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX acceptEx = nullptr;
  DWORD ret = 0;
  ASSERT_EQ(t_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &acceptEx, sizeof acceptEx, &ret,
                          nullptr, nullptr, nullptr, &err),
            0);
  SOCKET other = NewSocket();
  base_.clear();
  // Because handles are descriptors, the base logs the same two numbers the test passed.
  EXPECT_EQ(acceptEx(s, other, nullptr, 0, 0, 0, nullptr, nullptr), TRUE);
  EXPECT_EQ(base_.Count("acceptex " + std::to_string(s) + " " + std::to_string(other)), 1u) << base_.Log();
  errno = 0;
  // AcceptEx returns a BOOL, so its error comes back in errno: 10038 for an unknown accept socket.
  EXPECT_EQ(acceptEx(s, 999999, nullptr, 0, 0, 0, nullptr, nullptr), FALSE);
  EXPECT_EQ(errno, 10038);
  t_.lpWSPCloseSocket(s, &err);
  t_.lpWSPCloseSocket(other, &err);
}

// SO_UPDATE_ACCEPT_CONTEXT takes the listening socket's handle as its value; short or null values
// give 10014, an unknown handle gives 10038, and a valid one reaches the base.
TEST_F(Procedures, UpdateAcceptContext) {
  SOCKET listener = NewSocket();
  SOCKET accepted = NewSocket();
  int err = 0;
  EXPECT_EQ(t_.lpWSPSetSockOpt(accepted, SOL_SOCKET_WINSOCK, SO_UPDATE_ACCEPT_CONTEXT,
                               reinterpret_cast<const char*>(&listener), 4, &err),
            SOCKET_ERROR);
  // A 4-byte value is refused with 10014.
  EXPECT_EQ(err, 10014);
  EXPECT_EQ(t_.lpWSPSetSockOpt(accepted, SOL_SOCKET_WINSOCK, SO_UPDATE_ACCEPT_CONTEXT, nullptr, 8, &err),
            SOCKET_ERROR);
  EXPECT_EQ(err, 10014);
  SOCKET unknown = 999999;
  EXPECT_EQ(t_.lpWSPSetSockOpt(accepted, SOL_SOCKET_WINSOCK, SO_UPDATE_ACCEPT_CONTEXT,
                               reinterpret_cast<const char*>(&unknown), sizeof unknown, &err),
            SOCKET_ERROR);
  EXPECT_EQ(err, 10038);
  EXPECT_EQ(t_.lpWSPSetSockOpt(accepted, SOL_SOCKET_WINSOCK, SO_UPDATE_ACCEPT_CONTEXT,
                               reinterpret_cast<const char*>(&listener), sizeof listener, &err),
            0);
  // The base logs the accepted handle first and the listening handle second.
  EXPECT_EQ(base_.Count("update_accept_context " + std::to_string(accepted) + " " + std::to_string(listener)), 1u);
  t_.lpWSPCloseSocket(listener, &err);
  t_.lpWSPCloseSocket(accepted, &err);
}

// A failing lower close leaves the provider's record in place, so the socket stays usable and a
// later close can finish; after that the handle is unknown.
TEST_F(Procedures, FailedLowerCloseKeepsTheSocket) {
  SOCKET s = NewSocket();
  int err = 0;
  // Makes the test base's close fail, here with 10035.
  base_.set("close_fail", 1);
  EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10035);
  sockaddr_in a{};
  int len = sizeof a;
  EXPECT_EQ(t_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len, &err), 0);
  base_.set("close_fail", 0);
  EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0);
  EXPECT_EQ(t_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10038);
  // A second close of the same handle is refused with 10038.
  EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10038);
}

TEST_F(Procedures, AcceptAndData) {
  // A listener through the provider: accepted sockets get their own contexts.
  SOCKET listener = NewSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  // Port 0 in a lets the system pick a port; GetSockName reads it back for the client.
  ASSERT_EQ(t_.lpWSPBind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a, &err), 0);
  ASSERT_EQ(t_.lpWSPListen(listener, 4, &err), 0);
  int len = sizeof a;
  ASSERT_EQ(t_.lpWSPGetSockName(listener, reinterpret_cast<sockaddr*>(&a), &len, &err), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // SOCK_NONBLOCK, passed as the callback data, is applied to the accepted descriptor.
  SOCKET accepted = t_.lpWSPAccept(listener, nullptr, nullptr, nullptr, SOCK_NONBLOCK, &err);
  ASSERT_NE(accepted, INVALID_SOCKET) << err;
  // accept4's flags travel in the callback data.
  EXPECT_NE(::fcntl(static_cast<int>(accepted), F_GETFL) & O_NONBLOCK, 0);
  char bufs[2][3];
  WSABUF in[2] = {{3, bufs[0]}, {3, bufs[1]}};
  DWORD got = 0, flags = 0;
  // Two 3-byte buffers; with no data yet, the non-blocking receive fails with 10035.
  EXPECT_EQ(t_.lpWSPRecv(accepted, in, 2, &got, &flags, nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10035);
  ::send(client, "abcdef", 6, 0);
  // Waits up to 2 s for the six bytes before the second receive.
  pollfd p{static_cast<int>(accepted), POLLIN, 0};
  ::poll(&p, 1, 2000);
  ASSERT_EQ(t_.lpWSPRecv(accepted, in, 2, &got, &flags, nullptr, nullptr, nullptr, &err), 0);
  EXPECT_EQ(got, 6u);
  // The six bytes fill the buffers in order, three in each.
  EXPECT_EQ(std::string(bufs[0], 3) + std::string(bufs[1], 3), "abcdef");
  EXPECT_EQ(t_.lpWSPCloseSocket(accepted, &err), 0);
  EXPECT_EQ(t_.lpWSPCloseSocket(listener, &err), 0);
  ::close(client);
}

}  // namespace
}  // namespace kvlsp_test
