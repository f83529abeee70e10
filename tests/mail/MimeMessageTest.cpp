/*
 * Tests the MIME body tree: loading mails, reading parts through the accessors, editing them and
 * storing them back. It compares with Python's email package run through the mimepeer helpers, and
 * checks the limits on header size, part count and nesting depth. Dump flattens a tree into the
 * same lines the peer's "tree" command writes, so the two compare as plain strings. Store sizes a
 * buffer from GetLength before writing into it, and Load succeeds only when the whole text is
 * consumed. Touch marks every body changed so that storing must re-encode each leaf.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CMimeBody.h"
#include "CMimeRegistry.h"
#include "MimePeer.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// One line per body in walk order, as mime_peer.py's "tree" writes it.
void Dump(const CMimeBody& b, int depth, std::string& out) {
  // Each line holds depth, main/sub type, the file name in hex, content in hex for leaves only,
  // and an "a" flag for attachments.
  out += std::to_string(depth) + "|" + b.GetMainType() + "/" + b.GetSubType() + "|" + mimepeer::Hex(b.GetFileName()) +
         "|";
  if (b.GetMediaType() != kMediaMultipart && b.GetMediaType() != kMediaMessage) out += mimepeer::Hex(b.GetContent());
  out += b.IsAttachment() ? "|a\n" : "|\n";
  // Children are visited depth first, before later siblings, so line order is walk order.
  for (const auto& c : b.GetChildren()) Dump(*c, depth + 1, out);
}

std::string Dump(const CMimeBody& b) {
  std::string out;
  Dump(b, 0, out);
  return out;
}

std::string Store(const CMimeBody& b) {
  int64_t length = b.GetLength();
  EXPECT_GT(length, 0);
  // A failed GetLength is clamped to 0 so it cannot turn into a huge size_t.
  std::string out(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
  // Store returns the bytes written, or a negative value when the body cannot be written or the
  // buffer is too small (see Accessors).
  int64_t written = b.Store(out.data(), out.size());
  EXPECT_GT(written, 0);
  out.resize(static_cast<size_t>(std::max<int64_t>(written, 0)));
  return out;
}

bool Load(CMimeMessage& m, const std::string& text) {
  // Load returns the number of bytes consumed; anything short of the full text, a failure value
  // included, counts as failure.
  return m.Load(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

// Python's view of mails: per mail the tree lines, then "defects N" and the defects.
struct PeerTree {
  // The tree lines, which is all text before "defects ".
  std::string tree;
  // The text from "defects " on; it holds the whole file when that marker is missing.
  std::string defects;
};

// All mails go to one peer run. Each is written to peerN.eml, and its .eml and .tree paths are
// passed as a pair after the command name.
std::vector<PeerTree> PythonTrees(const fs::path& dir, const std::vector<std::string>& mails) {
  std::vector<std::string> args = {"tree"};
  for (size_t i = 0; i < mails.size(); ++i) {
    mimepeer::WriteFile(dir / ("peer" + std::to_string(i) + ".eml"), mails[i]);
    args.push_back((dir / ("peer" + std::to_string(i) + ".eml")).string());
    args.push_back((dir / ("peer" + std::to_string(i) + ".tree")).string());
  }
  EXPECT_EQ(mimepeer::RunPeer(args), 0);
  std::vector<PeerTree> trees;
  for (size_t i = 0; i < mails.size(); ++i) {
    std::string all = mimepeer::ReadFile(dir / ("peer" + std::to_string(i) + ".tree"));
    size_t d = all.find("defects ");
    trees.push_back({all.substr(0, d), d == std::string::npos ? all : all.substr(d)});
  }
  return trees;
}

}  // namespace

// Every body of the tree changed: a field added, each leaf's content set again (and so
// written in its transfer encoding anew).
void Touch(CMimeBody& b) {
  b.SetField("X-Touched", "1");
  // Multipart and message bodies keep their structure; only leaves have their content copied and
  // set back.
  if (b.GetMediaType() != kMediaMultipart && b.GetMediaType() != kMediaMessage) b.SetContent(std::string(b.GetContent()));
  for (const auto& c : b.GetChildren()) Touch(*c);
}

// Fixture mails made with Python's email package: our tree equals Python's; a tree that
// was not changed is written back byte for byte; one whose every body changed, Python
// reads without defects, to the same tree, and reading it again gives the same tree.
TEST(MimeMessage, FixturesMatchPython) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  // The peer's fixtures command writes the fixture mails into the mails directory.
  ASSERT_EQ(mimepeer::RunPeer({"fixtures", (dir.path() / "mails").string()}), 0);
  std::vector<std::string> names, mails, stored;
  for (const auto& entry : fs::directory_iterator(dir.path() / "mails")) {
    names.push_back(entry.path().filename().string());
    mails.push_back(mimepeer::ReadFile(entry.path()));
  }
  std::vector<CMimeMessage> messages(mails.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(Load(messages[i], mails[i]));
    // An untouched tree must store back byte for byte.
    EXPECT_EQ(Store(messages[i]), mails[i]);
    CMimeMessage touched;
    ASSERT_TRUE(Load(touched, mails[i]));
    Touch(touched);
    EXPECT_TRUE(touched.IsModified());
    stored.push_back(Store(touched));
  }
  // want comes from the original mails and back from the touched output, so the second also checks
  // that Python reads our re-encoded bodies.
  const auto want = PythonTrees(dir.path(), mails);
  const auto back = PythonTrees(dir.path(), stored);
  for (size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const CMimeMessage& m = messages[i];
    const std::string ours = Dump(m);
    EXPECT_EQ(ours, want[i].tree);
    EXPECT_EQ(back[i].tree, ours);
    EXPECT_EQ(back[i].defects, "defects 0\n");

    CMimeMessage again;
    ASSERT_TRUE(Load(again, stored[i]));
    EXPECT_EQ(Dump(again), ours);
    // A freshly loaded tree is not modified even when the text was produced by our own writer.
    EXPECT_FALSE(again.IsModified());
    EXPECT_EQ(Store(again), stored[i]);

    // Header fields are written back as they were read.
    size_t head = mails[i].find(m.HasLfLineEnds() ? "\n\n" : "\r\n\r\n");
    // head is the offset of the blank line that ends the top header, whichever line ends the mail
    // uses.
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(stored[i].substr(0, head), mails[i].substr(0, head));
    if (names[i] == "lf_only.eml") {
      EXPECT_TRUE(m.HasLfLineEnds());
      EXPECT_EQ(stored[i].find('\r'), std::string::npos);
    } else {
      EXPECT_FALSE(m.HasLfLineEnds());
    }
  }
  size_t count = mails.size();
  // Guards against the fixtures command producing too few mails, which would let the loop pass
  // vacuously.
  EXPECT_GE(count, 10u);
}

TEST(MimeMessage, Accessors) {
  // The mail has a quoted boundary containing a blank, a part with no Content-Type, a transfer
  // encoding with a trailing blank, an unknown type and a message/rfc822 part.
  const std::string mail =
      "From: a@example.org\r\n"
      "Content-Type: Multipart/Mixed; boundary=\"q b\"; x=1\r\n"
      "Subject: =?utf-8?Q?caf=C3=A9?=\r\n"
      "\r\n"
      "--q b\r\n"
      "\r\n"
      "no content type\r\n"
      "--q b\r\n"
      "Content-Type: image/png; name=\"pic.png\"\r\n"
      "Content-Transfer-Encoding: Base64 \r\n"
      "\r\n"
      "iVBO\r\n"
      "--q b\r\n"
      "Content-Type: x-custom/thing\r\n"
      "\r\n"
      "?\r\n"
      "--q b\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "Subject: inner\r\n"
      "\r\n"
      "inner body\r\n"
      "--q b--\r\n";
  CMimeMessage m;
  ASSERT_TRUE(Load(m, mail));
  EXPECT_EQ(m.GetMediaType(), kMediaMultipart);
  EXPECT_EQ(m.GetMainType(), "multipart");
  EXPECT_EQ(m.GetSubType(), "mixed");
  EXPECT_EQ(m.GetBoundary(), "q b");
  // Parameter and field names match regardless of case, and encoded words are decoded on read.
  EXPECT_EQ(m.GetParameter("X"), "1");
  EXPECT_EQ(m.GetParameter("missing"), "");
  EXPECT_EQ(m.GetFieldValue("subject"), "caf\xc3\xa9");
  EXPECT_EQ(m.GetField("Subject")->charset, "utf-8");
  EXPECT_EQ(m.GetContent(), "");  // empty preamble
  ASSERT_EQ(m.GetChildren().size(), 4u);
  const CMimeBody& plain = *m.GetChildren()[0];
  // A part without a Content-Type defaults to text/plain.
  EXPECT_EQ(plain.GetMediaType(), kMediaText);
  EXPECT_EQ(plain.GetMainType() + "/" + plain.GetSubType(), "text/plain");
  EXPECT_EQ(plain.GetContent(), "no content type");
  const CMimeBody& image = *m.GetChildren()[1];
  EXPECT_EQ(image.GetMediaType(), kMediaImage);
  EXPECT_EQ(image.GetName(), "pic.png");
  // The encoding name keeps its letter case but loses the trailing blank.
  EXPECT_EQ(image.GetTransferEncoding(), "Base64");
  EXPECT_EQ(image.GetContent(), "\x89PN");
  EXPECT_EQ(m.GetChildren()[2]->GetMediaType(), kMediaUnknown);
  const CMimeBody& message = *m.GetChildren()[3];
  EXPECT_EQ(message.GetMediaType(), kMediaMessage);
  ASSERT_EQ(message.GetChildren().size(), 1u);
  EXPECT_EQ(message.GetChildren()[0]->GetFieldValue("Subject"), "inner");
  EXPECT_EQ(message.GetChildren()[0]->GetContent(), "inner body");

  std::vector<CMimeBody*> leaves;
  // The message/rfc822 part counts as a leaf; its inner body is not listed separately.
  m.GetLeaves(leaves);
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[3], &message);

  // Children added and removed; a set field is encoded, the others stay as read.
  CMimeBody* added = m.InsertChildBefore("text/plain", m.GetChildren()[1].get());
  added->SetField("Content-Transfer-Encoding", "7bit");
  added->SetContent("banner");
  m.AddChild("text/html")->SetContent("<p>last</p>");
  EXPECT_TRUE(m.RemoveChild(m.GetChildren()[3].get()));
  // A body is not its own child, so this call is refused.
  EXPECT_FALSE(m.RemoveChild(&m));
  m.SetField("X-Scanned", "1.0");
  m.SetField("Subject", "Gr\xc3\xbc\xc3\x9f" "e", "utf-8");
  const std::string out = Store(m);
  // Fields that were not set are written as read. The replaced Subject keeps its place, re-encoded
  // as a base64 word in the given charset, and the new field comes after the existing ones.
  EXPECT_NE(out.find("From: a@example.org\r\nContent-Type: Multipart/Mixed; boundary=\"q b\"; x=1\r\n"
                     "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\nX-Scanned: 1.0\r\n\r\n--q b\r\n"),
            std::string::npos)
      << out;
  CMimeMessage back;
  ASSERT_TRUE(Load(back, out));
  ASSERT_EQ(back.GetChildren().size(), 5u);
  EXPECT_EQ(back.GetChildren()[1]->GetContent(), "banner");
  EXPECT_EQ(back.GetChildren()[4]->GetContent(), "<p>last</p>");
  EXPECT_EQ(back.GetFieldValue("Subject"), "Gr\xc3\xbc\xc3\x9f" "e");

  // A body with children that is neither multipart with a boundary nor message cannot be
  // written; a buffer that is too small is refused.
  CMimeMessage bad;
  bad.SetField("Content-Type", "text/plain");
  bad.AddChild("text/plain");
  // The body cannot be written, so Store fails even with no buffer and GetLength reports 0.
  EXPECT_LT(bad.Store(nullptr, 0), 0);
  EXPECT_EQ(bad.GetLength(), 0);
  std::string small(10, '\0');
  EXPECT_LT(m.Store(small.data(), small.size()), 0);

  // Content set up to a 0 byte when no length is given.
  CMimeBody body;
  // A length of 0 means the content runs to the first NUL byte; with an explicit length, embedded
  // NULs are kept.
  body.SetContent("abc\0def", 0);
  EXPECT_EQ(body.GetContent(), "abc");
  body.SetContent("abc\0def", 7);
  EXPECT_EQ(body.GetContent().size(), 7u);
}

// Parameters as RFC 2231 reads them (Python's email reads the fixture "rfc2231" the same
// way, see FixturesMatchPython).
TEST(MimeMessage, Parameters) {
  // Continuations are joined in index order whatever order they appear in, and a missing index is
  // skipped. Percent decoding applies only to segments marked with "*", and a malformed escape is
  // kept as written. A plain parameter wins over its "*" form, and a name with a non-numeric
  // section or a different stem does not match.
  struct Case {
    const char* value;
    const char* name;
    std::string want;
  } const cases[] = {
      {"multipart/mixed; boundary=\"B\"", "boundary", "B"},
      {"multipart/mixed; BOUNDARY=B", "boundary", "B"},
      {"multipart/mixed; boundary*0=B", "boundary", "B"},
      {"multipart/mixed; boundary*0=\"A\"; boundary*1=\"B;C\"", "boundary", "AB;C"},
      {"multipart/mixed; boundary*1=B; boundary*0=A", "boundary", "AB"},
      {"multipart/mixed; boundary*0=A; boundary*2=C", "boundary", "AC"},
      {"x/y; name*=utf-8''%E2%82%AC.txt", "name", "\xE2\x82\xAC.txt"},
      {"x/y; name*0*=utf-8'en'a%20b; name*1=\"%20.txt\"", "name", "a b%20.txt"},
      {"x/y; name=\"plain\"; name*=utf-8''other", "name", "plain"},
      {"x/y; name*=utf-8''other; name=plain", "name", "plain"},
      {"x/y; name*=abc", "name", "abc"},
      {"x/y; name*=''%4", "name", "%4"},
      {"x/y; name*=''%zz%41", "name", "%zzA"},
      {"x/y; name*0*=%41; name*1*=%42", "name", "AB"},
      {"x/y; name*x=1", "name", ""},
      {"x/y; nam*=1", "name", ""},
      {"x/y; name=\"a\\\"b\"", "name", "a\"b"},
      {"x/y", "name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MimeFindParameter(c.value, c.name), c.want);
  }
  CMimeMessage m;
  const std::string mail = "Content-Type: text/plain; name*0=\"a\"; name*1=\"b.txt\"\r\n"
                           "Content-Disposition: ATTACHMENT; filename*=utf-8''c%2Etxt\r\n\r\nx";
  ASSERT_TRUE(Load(m, mail));
  // GetName reads Content-Type's name and GetFileName reads Content-Disposition's filename. The
  // disposition type is reported in lower case, and it marks the body as an attachment.
  EXPECT_EQ(m.GetName(), "ab.txt");
  EXPECT_EQ(m.GetDispositionType(), "attachment");
  EXPECT_EQ(m.GetFileName(), "c.txt");
  EXPECT_TRUE(m.IsAttachment());
}

// Failures are failures, never an empty tree.
TEST(MimeMessage, LoadFailures) {
  struct Case {
    const char* name;
    std::string mail;
    bool ok;
  } const cases[] = {
      {"empty", "", false},
      {"header alone", "Subject: x\r\nFrom: y", true},
      {"header that never ends", "Subject: x\r\nthis is no field\r\nneither is this", false},
      {"no header", "\r\nbody only", true},
      {"part whose header never ends",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nnot a field\r\n--b--\r\n", false},
      {"part header alone", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n--b--\r\n",
       true},
      {"header over the limit", "X: " + std::string(MimeLimits::kMaxHeaderBytes + 10, 'a') + "\r\n\r\n", false},
      {"field over the limit", "X: " + std::string(MimeLimits::kMaxFieldBytes, 'a') + "\r\n\r\n", false},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMimeMessage m;
    int64_t r = m.Load(c.mail.data(), c.mail.size());
    // A case that should load must consume the whole mail; a failure must return a value below 1,
    // never a partial count.
    if (c.ok) {
      EXPECT_EQ(r, static_cast<int64_t>(c.mail.size()));
    } else {
      EXPECT_LT(r, 1);
    }
  }
  // Too many parts.
  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The loop runs kMaxParts + 1 times, one part over the limit.
  for (size_t i = 0; i <= MimeLimits::kMaxParts; ++i) many += "--b\r\n\r\nx\r\n";
  CMimeMessage m;
  EXPECT_LT(m.Load(many.data(), many.size()), 1);
}

// Nesting beyond the limit is kept as it was read, written back unchanged, and neither
// reading nor writing goes deeper.
TEST(MimeMessage, DeepNestingKeptOpaque) {
  // 5000 levels lie far beyond kMaxDepth for both multipart and message/rfc822 nesting.
  const int levels = 5000;
  std::string mail;
  for (int i = 0; i < levels; ++i) {
    mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  }
  mail += "\r\ninnermost\r\n";
  for (int i = levels - 1; i >= 0; --i) mail += "--b" + std::to_string(i) + "--\r\n";
  CMimeMessage m;
  ASSERT_TRUE(Load(m, mail));
  const CMimeBody* b = &m;
  int depth = 0;
  while (!b->GetChildren().empty()) {
    b = b->GetChildren()[0].get();
    ++depth;
  }
  // Following first children stops exactly at kMaxDepth. The body there is opaque, and its content
  // is the raw text that starts with the next level's delimiter.
  EXPECT_EQ(depth, MimeLimits::kMaxDepth);
  EXPECT_TRUE(b->IsOpaque());
  EXPECT_EQ(b->GetContent().substr(0, 5), "--b32");
  std::string out = Store(m);
  CMimeMessage again;
  ASSERT_TRUE(Load(again, out));
  EXPECT_EQ(Store(again), out);

  // message/rfc822 nesting as well.
  std::string msg;
  // Unbroken message/rfc822 nesting must also store back byte for byte.
  for (int i = 0; i < levels; ++i) msg += "Content-Type: message/rfc822\r\n\r\n";
  msg += "Subject: end\r\n\r\nx";
  CMimeMessage mm;
  ASSERT_TRUE(Load(mm, msg));
  EXPECT_EQ(Store(mm), msg);
}

// Bodies that crashed earlier versions: read and written without harm.
TEST(MimeMessage, MalformedCorpus) {
  // The corpus directory is found under KV_SOURCE_DIR.
  fs::path dir = fs::path(KV_SOURCE_DIR) / "tests/data/mime/malformed";
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::string mail = mimepeer::ReadFile(entry.path());
    CMimeMessage m;
    // A failed load is acceptable here. Only a mail that loads is stored, and the stored output
    // must load again.
    if (m.Load(mail.data(), mail.size()) < 1) continue;
    std::string out(static_cast<size_t>(m.GetLength()), '\0');
    int64_t n = m.Store(out.data(), out.size());
    if (n > 0) {
      CMimeMessage again;
      EXPECT_GT(again.Load(out.data(), static_cast<size_t>(n)), 0);
    }
  }
}
