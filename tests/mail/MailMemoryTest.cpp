// Memory of the mail check per mail, counted by this binary's own operator new: a
// scanned mail takes at most twice its size (the received mail included) however deep
// its parts are nested, and a mail over the cap passes with memory bounded by the cap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "CAvChecker.h"
#include "CAvEngine.h"
#include "Kvlsp/mail/CAvPop3Rule.h"
#include "Kvlsp/mail/CPop3Channel.h"
#include "MailRewrite.h"
#include "tests/support/TestSupport.h"

namespace {

std::atomic<size_t> g_now{0};
std::atomic<size_t> g_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = g_now += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  g_now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
// What the check may hold besides twice the mail (its tree, the pieces of the writer).
constexpr size_t kSlack = kMiB;

const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class MailMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "data" / "Av");
    CAvEngine::Instance().SetLibraryFolder(KV_BINARY_DIR "/lib");
    CAvEngine::Instance().SetDataFolder("");
    // The engine is loaded before anything is counted.
    std::vector<std::string> names;
    CAvMimeChecker().Scan("x", names, {});
  }
  void TearDown() override { CAvEngine::Instance().Release(); }

  kvtest::KvRootScope root_;
};

std::string Lines(size_t bytes, char c) {
  const std::string line = std::string(76, c) + "\r\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

std::string Base64Lines(size_t bytes) {
  // Any valid base64 text will do: "QUFB" is "AAA".
  std::string line;
  for (int i = 0; i < 19; ++i) line += "QUFB";
  line += "\r\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

std::string PlainMail(size_t bytes) {
  return "Subject: plain\r\nContent-Type: text/plain\r\n\r\n" + Lines(bytes, 'x');
}

std::string AttachmentMail(size_t bytes) {
  return "Subject: attachment\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "see the file\r\n--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(bytes) + "--b--\r\n";
}

// The mail inside `levels` bodies of message/rfc822 (each level's text built once).
std::string NestedMessages(const std::string& inner, int levels) {
  std::string out;
  for (int i = levels - 1; i >= 0; --i) {
    out += "Subject: level " + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n";
  }
  out.reserve(out.size() + inner.size());
  return out + inner;
}

std::string NestedMultiparts(const std::string& inner, int levels) {
  std::string head, tail;
  for (int i = levels - 1; i >= 0; --i) {
    const std::string b = "L" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    tail = tail + "\r\n--" + b + "--\r\n";
  }
  std::string out;
  out.reserve(head.size() + inner.size() + tail.size());
  return out.append(head).append(inner).append(tail);
}

// The body of a RETR answer for the mail: dot-stuffed, without its last line break.
std::string AnswerBody(const std::string& mail) {
  std::string body = mail;
  if (body.ends_with("\r\n")) body.resize(body.size() - 2);
  return DotStuff(body);
}

struct Measured {
  bool changed = false;
  size_t peak = 0;
  std::string body;
};

// ScanAndRewrite on the answer's body; the peak counts the body itself.
Measured Rewrite(const std::string& mail) {
  Measured m;
  const size_t before = g_now.load();
  g_peak = before;
  {
    std::string body = AnswerBody(mail);
    CAvMimeChecker checker;
    m.changed = ScanAndRewrite(checker, body);
    m.peak = g_peak.load() - before;
    m.body = std::move(body);
  }
  return m;
}

TEST_F(MailMemory, ScannedMailTakesAtMostTwiceItsSize) {
  const size_t size = 16 * kMiB;
  struct Case {
    const char* name;
    std::string mail;
  };
  const Case cases[] = {
      {"plain text", PlainMail(size)},
      {"base64 attachment", AttachmentMail(size)},
      {"31 levels of message/rfc822", NestedMessages(PlainMail(size), 31)},
      {"31 levels of message/rfc822 around an attachment", NestedMessages(AttachmentMail(size), 31)},
      {"31 levels of multipart", NestedMultiparts(AttachmentMail(size), 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = Rewrite(c.mail);
    EXPECT_TRUE(m.changed);
    EXPECT_NE(m.body.find("\r\nX-tolvenmarkgate-Antivirus: 1.0\r\n"), std::string::npos);
    EXPECT_LE(m.peak, 2 * c.mail.size() + kSlack) << m.peak / kMiB << " MiB for " << c.mail.size() / kMiB << " MiB";
    std::printf("%s: %zu bytes, peak %.2f times its size\n", c.name, c.mail.size(),
                static_cast<double>(m.peak) / static_cast<double>(c.mail.size()));
  }
}

// The test file is found at any depth the tree takes apart; deeper, a clean mail is not
// called scanned.
TEST_F(MailMemory, DeepPartsAreScanned) {
  const std::string infected = "Content-Type: multipart/mixed; boundary=e\r\n\r\n--e\r\nContent-Type: text/plain\r\n\r\n"
                               "hi\r\n--e\r\nContent-Type: application/octet-stream; name=e.com\r\n\r\n" +
                               kEicar + "\r\n--e--\r\n";
  for (int levels : {1, 20, 30}) {
    SCOPED_TRACE(levels);
    const Measured messages = Rewrite(NestedMessages(infected, levels));
    ASSERT_TRUE(messages.changed);
    EXPECT_EQ(messages.body.find("EICAR-STANDARD"), std::string::npos);
    const Measured multiparts = Rewrite(NestedMultiparts(infected, levels));
    ASSERT_TRUE(multiparts.changed);
    EXPECT_EQ(multiparts.body.find("EICAR-STANDARD"), std::string::npos);
  }
  const Measured deep = Rewrite(NestedMessages(PlainMail(1000), 40));
  EXPECT_FALSE(deep.changed);
}

// The same through the POP3 channel, fed in reads of 64 KiB and drained after each: a
// scanned mail at most twice its size; a mail over the cap passes with memory bounded
// by the cap, whatever its size.
TEST_F(MailMemory, ChannelHoldsAtMostTwiceTheMail) {
  const CPop3Channel::Rewriter rewrite = CAvPop3Rule::Rewrite;
  struct Case {
    const char* name;
    size_t mailBytes;
    size_t cap;
    size_t bound;
  };
  const Case cases[] = {
      {"scanned", 16 * kMiB, CPop3Channel::kMaxHeldAnswerBytes, 2 * 16 * kMiB + kSlack},
      {"over the cap", 48 * kMiB, 4 * kMiB, 2 * 4 * kMiB + kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mail = NestedMessages(AttachmentMail(c.mailBytes), 31);
    const std::string answer =
        "+OK " + std::to_string(mail.size()) + " octets\r\n" + AnswerBody(mail) + "\r\n.\r\n+OK bye\r\n";
    size_t delivered = 0;
    std::string tail;
    const size_t before = g_now.load();
    g_peak = before;
    {
      CPop3Channel channel(rewrite, {}, c.cap);
      channel.OnServerData("+OK ready\r\n");
      channel.OnClientData("RETR 1\r\nQUIT\r\n");
      std::deque<CPop3Channel::Piece> out;
      for (size_t at = 0; at < answer.size(); at += 64 * 1024) {
        channel.OnServerData(std::string_view(answer).substr(at, 64 * 1024));
        channel.TakeOutput(out);
        for (auto& piece : out) {
          const std::string_view b = piece.bytes;
          delivered += b.size();
          tail += b.substr(b.size() > 64 ? b.size() - 64 : 0);
          tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0);
        }
        out.clear();
      }
    }
    const size_t peak = g_peak.load() - before;
    EXPECT_TRUE(tail.ends_with("\r\n.\r\n+OK bye\r\n")) << tail;
    EXPECT_GT(delivered, mail.size());
    EXPECT_LE(peak, c.bound) << peak / kMiB << " MiB";
    std::printf("%s: %zu bytes, peak %.2f times the mail\n", c.name, mail.size(),
                static_cast<double>(peak) / static_cast<double>(mail.size()));
  }
}

}  // namespace
