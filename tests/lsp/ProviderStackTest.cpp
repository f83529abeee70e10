// The layer stack, on the provider's code linked into this test.
#include <fcntl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kvlsp/provider/CIPEnvmt.h"
#include "Kvlsp/provider/CWSPStack.h"
#include "Kvlsp/provider/ProviderStartup.h"
#include "ProviderTestUtil.h"

namespace kvlsp_test {
namespace {

using Trace = std::vector<std::string>;

// Records every slot it sees; answers by itself, throws, or passes the call on.
class RecordingLayer : public CWSP {
 public:
  // kPass forwards to the base CWSP, kAnswer returns -7 with error 4242, and kThrow raises
  // std::runtime_error.
  enum class Mode { kPass, kAnswer, kThrow };
  // The trace is shared with other layers so the calling order across the stack is kept; the layer
  // does not own it.
  RecordingLayer(std::string name, Trace* trace) : name_(std::move(name)), trace_(trace) {}
  // Public so a test can switch modes after a stack has taken ownership of the layer.
  Mode mode = Mode::kPass;

  int Connect(SOCKET s, const sockaddr* n, int l, WSABUF* a, WSABUF* b, QOS* c, QOS* d, int* e) override {
    return Act("Connect", e, [&] { return CWSP::Connect(s, n, l, a, b, c, d, e); });
  }
  int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* x, DWORD f, WSAOVERLAPPED* o, LPWSAOVERLAPPED_COMPLETION_ROUTINE r,
           WSATHREADID* t, int* e) override {
    return Act("Send", e, [&] { return CWSP::Send(s, b, n, x, f, o, r, t, e); });
  }
  int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* x, DWORD* f, WSAOVERLAPPED* o, LPWSAOVERLAPPED_COMPLETION_ROUTINE r,
           WSATHREADID* t, int* e) override {
    return Act("Recv", e, [&] { return CWSP::Recv(s, b, n, x, f, o, r, t, e); });
  }
  int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* x, DWORD f, const sockaddr* to, int tl, WSAOVERLAPPED* o,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE r, WSATHREADID* t, int* e) override {
    return Act("SendTo", e, [&] { return CWSP::SendTo(s, b, n, x, f, to, tl, o, r, t, e); });
  }
  int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* x, DWORD* f, sockaddr* fr, int* fl, WSAOVERLAPPED* o,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE r, WSATHREADID* t, int* e) override {
    return Act("RecvFrom", e, [&] { return CWSP::RecvFrom(s, b, n, x, f, fr, fl, o, r, t, e); });
  }
  int Listen(SOCKET s, int b, int* e) override {
    return Act("Listen", e, [&] { return CWSP::Listen(s, b, e); });
  }
  SOCKET Accept(SOCKET s, sockaddr* a, int* l, LPCONDITIONPROC c, DWORD_PTR d, int* e) override {
    // The SOCKET result travels through Act's int and is cast back.
    return static_cast<SOCKET>(Act("Accept", e, [&] { return static_cast<int>(CWSP::Accept(s, a, l, c, d, e)); }));
  }
  // AcceptEx has no error argument, so a local error is used and, when the layer answers by
  // itself, copied into errno, where the Slot reads it.
  BOOL AcceptEx(SOCKET l, SOCKET a, void* o, DWORD r, DWORD ll, DWORD rl, DWORD* b, WSAOVERLAPPED* ov) override {
    int e = 0;
    int rc = Act("AcceptEx", &e, [&] { return CWSP::AcceptEx(l, a, o, r, ll, rl, b, ov); });
    if (mode == Mode::kAnswer) errno = e;
    return rc;
  }
  int CloseSocket(SOCKET s, int* e) override {
    return Act("CloseSocket", e, [&] { return CWSP::CloseSocket(s, e); });
  }
  int Ioctl(SOCKET s, DWORD c, void* i, DWORD il, void* o, DWORD ol, DWORD* r, WSAOVERLAPPED* ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Act("Ioctl", e, [&] { return CWSP::Ioctl(s, c, i, il, o, ol, r, ov, cr, t, e); });
  }

 private:
  // Records "name:slot" in every mode, before throwing, answering or passing on, so the trace
  // shows each layer the call reached.
  template <typename F>
  int Act(const char* slot, int* e, F&& pass) {
    trace_->push_back(name_ + ":" + slot);
    if (mode == Mode::kThrow) throw std::runtime_error("layer failed");
    if (mode == Mode::kAnswer) {
      *e = 4242;
      return -7;
    }
    return pass();
  }
  std::string name_;
  Trace* trace_;
};

// One call per stacked slot, on socket s; returns the result as an int.
struct Slot {
  const char* name;
  std::function<int(IWSP&, SOCKET, int*)> call;
};

// Each Slot calls one slot once through any IWSP, so the same loop runs on an empty stack and on a
// filled one; the static address and one-byte buffer outlive every call.
const std::vector<Slot>& Slots() {
  // A loopback address on port 9 serves as the target for Connect and SendTo.
  static sockaddr_in to = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9);
    return a;
  }();
  static char byte;
  static WSABUF buf{1, &byte};
  // AcceptEx reports its error through errno, so its lambda clears errno first and copies it into
  // *e afterwards.
  static const std::vector<Slot> slots = {
      {"Connect", [](IWSP& w, SOCKET s, int* e) { return w.Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, e); }},
      {"Send", [](IWSP& w, SOCKET s, int* e) { DWORD n = 0; return w.Send(s, &buf, 1, &n, 0, nullptr, nullptr, nullptr, e); }},
      {"Recv", [](IWSP& w, SOCKET s, int* e) { DWORD n = 0, f = 0; return w.Recv(s, &buf, 1, &n, &f, nullptr, nullptr, nullptr, e); }},
      {"SendTo", [](IWSP& w, SOCKET s, int* e) { DWORD n = 0; return w.SendTo(s, &buf, 1, &n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, e); }},
      {"RecvFrom", [](IWSP& w, SOCKET s, int* e) { DWORD n = 0, f = 0; return w.RecvFrom(s, &buf, 1, &n, &f, nullptr, nullptr, nullptr, nullptr, nullptr, e); }},
      {"Listen", [](IWSP& w, SOCKET s, int* e) { return w.Listen(s, 5, e); }},
      {"Accept", [](IWSP& w, SOCKET s, int* e) { return static_cast<int>(w.Accept(s, nullptr, nullptr, nullptr, 0, e)); }},
      {"AcceptEx", [](IWSP& w, SOCKET s, int* e) { errno = 0; int r = w.AcceptEx(s, s, nullptr, 0, 0, 0, nullptr, nullptr); *e = errno; return r; }},
      {"CloseSocket", [](IWSP& w, SOCKET s, int* e) { return w.CloseSocket(s, e); }},
      {"Ioctl", [](IWSP& w, SOCKET s, int* e) { DWORD r = 0; return w.Ioctl(s, 1234, nullptr, 0, nullptr, 0, &r, nullptr, nullptr, nullptr, e); }},
  };
  return slots;
}

// On a bare CWSPStack each slot fails at the bottom; with two layers pushed, the last one pushed
// is called first, and a layer that answers stops the call before the bottom.
TEST(LayerStack, OrderAnswersAndTheBottom) {
  // The provider is not started here: the bottom layer knows no socket (10038).
  const SOCKET kUnknown = 987654;
  for (const auto& slot : Slots()) {
    SCOPED_TRACE(slot.name);
    Trace trace;
    CWSPStack stack;
    int err = 0;
    int rc = slot.call(stack, kUnknown, &err);
    EXPECT_EQ(err, 10038);
    // The failure value depends on the slot: SOCKET_ERROR for most, FALSE for AcceptEx and
    // INVALID_SOCKET for Accept.
    EXPECT_TRUE(rc == SOCKET_ERROR || rc == FALSE || static_cast<SOCKET>(rc) == INVALID_SOCKET);

    // Owned by the stack after Push; firstPtr keeps access so the test can switch its mode.
    auto first = std::make_unique<RecordingLayer>("first", &trace);
    auto second = std::make_unique<RecordingLayer>("second", &trace);
    RecordingLayer* firstPtr = first.get();
    stack.Push(std::move(first));
    stack.Push(std::move(second));
    err = 0;
    slot.call(stack, kUnknown, &err);
    // second was pushed last and is called first; first passes on to the bottom, which still sets
    // 10038.
    EXPECT_EQ(trace, (Trace{std::string("second:") + slot.name, std::string("first:") + slot.name}));
    EXPECT_EQ(err, 10038);

    trace.clear();
    firstPtr->mode = RecordingLayer::Mode::kAnswer;
    err = 0;
    rc = slot.call(stack, kUnknown, &err);
    // Both layers are still recorded, since second passes on before first answers.
    EXPECT_EQ(trace.size(), 2u);
    EXPECT_EQ(err, 4242);  // the bottom was not reached
    if (std::string(slot.name) != "Accept") { EXPECT_EQ(rc, -7); }
  }
}

// A layer on the process's stack for one test: taken off again however the test ends.
class PushedLayer {
 public:
  // Pushes onto the process-wide CIPEnvmt stack in the constructor and pops in the destructor, so
  // an early ASSERT return still takes the layer off.
  explicit PushedLayer(std::unique_ptr<IWSP> layer) { CIPEnvmt::Instance().Push(std::move(layer)); }
  ~PushedLayer() { CIPEnvmt::Instance().Pop(); }
  // A copy would pop the layer a second time.
  PushedLayer(const PushedLayer&) = delete;
  PushedLayer& operator=(const PushedLayer&) = delete;
};

// Says whether it still acts on a socket, and notes the sockets it is told to forget.
class HoldingLayer : public CWSP {
 public:
  bool holds = false;
  std::vector<SOCKET> forgotten;
  // holds makes it claim every socket; otherwise it defers to CWSP::HoldsSocket.
  bool HoldsSocket(SOCKET s) override { return holds || CWSP::HoldsSocket(s); }
  // Keeps the sockets in the order the provider asks this layer to forget them.
  void ForgetSocket(SOCKET s) override {
    forgotten.push_back(s);
    CWSP::ForgetSocket(s);
  }
};

// The procedures of the provider linked in, started with the harness.
class StartedProvider : public ::testing::Test {
 protected:
  // Starts the linked provider directly; its procedures run through the process's CIPEnvmt layer
  // stack.
  void SetUp() override {
    harness_.SetCatalog(StandardCatalog());
    WSPDATA data{};
    ASSERT_EQ(kvlsp::Startup(&data, harness_.Upcalls(), &table_), 0);
  }
  void TearDown() override {
    int err = 0;
    table_.lpWSPCleanup(&err);
  }
  // Opens a stream socket through the chained entry; a failure is reported but is not fatal.
  SOCKET NewSocket() {
    WSAPROTOCOL_INFOW info = harness_.FindEntry(kChainId)->info;
    int err = 0;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, 0, &err);
    EXPECT_NE(s, INVALID_SOCKET) << err;
    return s;
  }
  Harness harness_;
  WSPPROC_TABLE table_{};
  TestBase base_;
};

// With the environment's own layers passing everything on, data sent and received through the
// provider reaches the peer unchanged.
TEST_F(StartedProvider, EmptyStackIsTheNextProvider) {
  // The environment's layers pass everything on: the program sees the base provider.
  Listener listener;
  SOCKET s = NewSocket();
  int err = 0;
  ASSERT_EQ(table_.lpWSPConnect(s, listener.Addr(), sizeof listener.addr, nullptr, nullptr, nullptr, nullptr, &err), 0)
      << err;
  int peer = listener.Accept();
  char text[] = "ping";
  WSABUF out{4, text};
  DWORD sent = 0;
  ASSERT_EQ(table_.lpWSPSend(s, &out, 1, &sent, 0, nullptr, nullptr, nullptr, &err), 0);
  EXPECT_EQ(sent, 4u);
  char got[8] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), 4);
  ::send(peer, "pong", 4, 0);
  char in[8] = {};
  WSABUF inb{sizeof in, in};
  DWORD received = 0, flags = 0;
  ASSERT_EQ(table_.lpWSPRecv(s, &inb, 1, &received, &flags, nullptr, nullptr, nullptr, &err), 0);
  EXPECT_EQ(std::string(in, received), "pong");
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &err), 0);
  EXPECT_EQ(CIPEnvmt::Instance().Size(), 4u);  // bottom, redirector, firewall, mail check
  ::close(peer);
}

// A layer that throws in every slot: the provider turns the exception into an error code chosen by
// slot and, for Send and Recv, by whether the descriptor is non-blocking.
TEST_F(StartedProvider, ExceptionsBecomeErrorsInEverySlot) {
  Trace trace;
  auto layer = std::make_unique<RecordingLayer>("throwing", &trace);
  RecordingLayer* thrower = layer.get();
  PushedLayer pushed(std::move(layer));
  // The provider's AcceptEx, fetched while the layer still passes calls on.
  SOCKET s = NewSocket();
  int err = 0;
  GUID id = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX acceptEx = nullptr;
  DWORD ret = 0;
  // Fetched before kThrow is set, because Ioctl is itself one of the throwing slots.
  ASSERT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &acceptEx, sizeof acceptEx, &ret,
                              nullptr, nullptr, nullptr, &err),
            0);
  thrower->mode = RecordingLayer::Mode::kThrow;

  struct Expect {
    const char* name;
    int blocking;
    int nonBlocking;
  };
  const Expect expects[] = {
      {"Connect", 10061, 10061}, {"Send", 10053, 10035}, {"Recv", 10053, 10035}, {"SendTo", 10022, 10022},
      {"RecvFrom", 10022, 10022}, {"Listen", 10022, 10022}, {"Accept", 10022, 10022}, {"Ioctl", 10022, 10022},
  };
  // Toggles O_NONBLOCK on the descriptor itself; Send and Recv expect different errors in the two
  // passes.
  for (bool nonBlocking : {false, true}) {
    int flags = ::fcntl(static_cast<int>(s), F_GETFL);
    ::fcntl(static_cast<int>(s), F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    for (const auto& e : expects) {
      SCOPED_TRACE(std::string(e.name) + (nonBlocking ? " non-blocking" : " blocking"));
      err = 0;
      int rc = 0;
      WSABUF b{0, nullptr};
      DWORD n = 0, f = 0;
      std::string name = e.name;
      if (name == "Connect") rc = table_.lpWSPConnect(s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &err);
      if (name == "Send") rc = table_.lpWSPSend(s, &b, 1, &n, 0, nullptr, nullptr, nullptr, &err);
      if (name == "Recv") rc = table_.lpWSPRecv(s, &b, 1, &n, &f, nullptr, nullptr, nullptr, &err);
      if (name == "SendTo") rc = table_.lpWSPSendTo(s, &b, 1, &n, 0, nullptr, 0, nullptr, nullptr, nullptr, &err);
      if (name == "RecvFrom") rc = table_.lpWSPRecvFrom(s, &b, 1, &n, &f, nullptr, nullptr, nullptr, nullptr, nullptr, &err);
      if (name == "Listen") rc = table_.lpWSPListen(s, 1, &err);
      if (name == "Accept") rc = table_.lpWSPAccept(s, nullptr, nullptr, nullptr, 0, &err) == INVALID_SOCKET ? -1 : 0;
      if (name == "Ioctl") rc = table_.lpWSPIoctl(s, 1, nullptr, 0, nullptr, 0, &n, nullptr, nullptr, nullptr, &err);
      EXPECT_EQ(rc, SOCKET_ERROR);
      EXPECT_EQ(err, nonBlocking ? e.nonBlocking : e.blocking);
    }
  }
  errno = 0;
  EXPECT_EQ(acceptEx(s, s, nullptr, 0, 0, 0, nullptr, nullptr), FALSE);
  // The provider's AcceptEx also catches the throw and reports 10022 through errno.
  EXPECT_EQ(errno, 10022);
  // Close still closes.
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &err), 0);
  // The throwing CloseSocket slot does not stop the base close, which runs exactly once.
  EXPECT_EQ(base_.CountLines("close " + std::to_string(s)), 1u);
  EXPECT_EQ(table_.lpWSPGetSockName(s, nullptr, nullptr, &err), SOCKET_ERROR);
  EXPECT_EQ(err, 10038);
  // Back to passing calls on before PushedLayer pops the layer at the end of the scope.
  thrower->mode = RecordingLayer::Mode::kPass;
}

// SIO_KV_LEAVE_PROVIDER hands a socket back to the program only when no layer holds it; in that
// case the layer is told to forget it and the provider drops its record without closing the
// descriptor.
TEST_F(StartedProvider, ASocketNoLayerHoldsLeavesTheProvider) {
  Listener listener;
  auto layer = std::make_unique<HoldingLayer>();
  HoldingLayer* holding = layer.get();
  PushedLayer pushed(std::move(layer));
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "a layer holds it" : "no layer holds it");
    holding->holds = holds;
    holding->forgotten.clear();
    base_.clear();
    SOCKET s = NewSocket();
    int err = 0;
    ASSERT_EQ(table_.lpWSPConnect(s, listener.Addr(), sizeof listener.addr, nullptr, nullptr, nullptr, nullptr, &err),
              0);
    const int peer = listener.Accept();
    // left starts at 7, so the answer visibly overwrites it: 0 when the socket stays in the
    // provider, 1 when it has left.
    DWORD left = 7, ret = 0;
    ASSERT_EQ(table_.lpWSPIoctl(s, SIO_KV_LEAVE_PROVIDER, nullptr, 0, &left, sizeof left, &ret, nullptr, nullptr,
                                nullptr, &err),
              0)
        << err;
    EXPECT_EQ(left, holds ? 0u : 1u);
    // ret reports the size of the DWORD written.
    EXPECT_EQ(ret, sizeof left);
    EXPECT_EQ(holding->forgotten, holds ? std::vector<SOCKET>{} : std::vector<SOCKET>{s});
    char text[] = "ping";
    WSABUF out{4, text};
    DWORD sent = 0;
    if (holds) {
      // Still a provider socket, so send and close go through the provider as usual.
      EXPECT_EQ(table_.lpWSPSend(s, &out, 1, &sent, 0, nullptr, nullptr, nullptr, &err), 0);
      EXPECT_EQ(table_.lpWSPCloseSocket(s, &err), 0);
    } else {
      // The provider knows it no more; the descriptor stays the program's, open.
      EXPECT_EQ(table_.lpWSPSend(s, &out, 1, &sent, 0, nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
      EXPECT_EQ(err, 10038);
      // The descriptor itself still works as a plain socket.
      EXPECT_EQ(::send(static_cast<int>(s), text, 4, 0), 4);
      // The base never saw a close for it.
      EXPECT_EQ(base_.CountLines("close " + std::to_string(s)), 0u);
      ::close(static_cast<int>(s));
    }
    char got[8] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 4);
    ::close(peer);
  }
  // The answer needs room for a DWORD.
  SOCKET s = NewSocket();
  int err = 0;
  DWORD ret = 0;
  // A one-byte output buffer is refused with 10014, and the socket stays open for the close below.
  char small = 0;
  EXPECT_EQ(table_.lpWSPIoctl(s, SIO_KV_LEAVE_PROVIDER, nullptr, 0, &small, 1, &ret, nullptr, nullptr, nullptr, &err),
            SOCKET_ERROR);
  EXPECT_EQ(err, 10014);
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &err), 0);
}

}  // namespace
}  // namespace kvlsp_test
