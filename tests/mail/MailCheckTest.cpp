#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CAvChecker.h"
#include "CAvEngine.h"
#include "Kvlsp/mail/CAvPop3Rule.h"
#include "Kvlsp/mail/CPop3Channel.h"
#include "CMimeBody.h"
#include "Exceptions.h"
#include "MailNotices.h"
#include "MailRewrite.h"
#include "MailSettings.h"
#include "HostileMails.h"
#include "MimePeer.h"
#include "ProductPaths.h"
#include "common/DisplayText.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/KvClient/UiReceiver.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The first line of the test file in uuencode.
const std::string kUuEicar = "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.";

// A private KV_ROOT whose data folder has the engine's "Av" folder; the engine of the
// given kind ("" for the project's EICAR engine).
class MailEnv {
 public:
  explicit MailEnv(const std::string& kind = "") {
    av_ = kv::DataFolder() / "Av";
    fs::create_directories(av_);
    UseEngine(kind);
  }
  ~MailEnv() { CAvEngine::Instance().Release(); }

  static std::string EngineFolder(const std::string& kind) {
    return kind.empty() ? std::string(KV_BINARY_DIR "/lib") : std::string(KV_BINARY_DIR "/tests/engines/") + kind;
  }
  void UseEngine(const std::string& kind) {
    CAvEngine::Instance().SetLibraryFolder(EngineFolder(kind));
    CAvEngine::Instance().SetDataFolder("");
  }
  const fs::path& av() const { return av_; }

 private:
  kvtest::KvRootScope root_;
  fs::path av_;
};

// One test engine's own counter, read through the loaded library.
template <typename T>
T EngineProbe(const std::string& kind, const char* symbol) {
  void* h = dlopen((MailEnv::EngineFolder(kind) + "/libcss3rdem.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return T{};
  auto fn = reinterpret_cast<T (*)()>(dlsym(h, symbol));
  T v = fn ? fn() : T{};
  dlclose(h);
  return v;
}

struct Outcome {
  bool changed = false;
  std::string mail;  // the mail handed on, unstuffed, with its final line break
  std::string body;  // as the answer's body: dot-stuffed, without its last line break
};

// The mail as a POP3 answer's body (dot-stuffed, without its last line break) through
// ScanAndRewrite.
Outcome Rewrite(const std::string& mail) {
  std::string body = mail;
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
  body = DotStuff(body);
  const std::string received = body;
  Outcome o;
  CAvMimeChecker checker;
  o.changed = ScanAndRewrite(checker, body);
  if (!o.changed) {
    EXPECT_EQ(body, received);
  }
  o.mail = DotUnstuff(body) + "\r\n";
  o.body = body;
  return o;
}

// Every decoded content of the tree, and its top header, as one text to search.
std::string Texts(const std::string& mail) {
  CMimeMessage m;
  if (m.Load(mail.data(), mail.size()) < 1) return mail;
  std::string all;
  std::vector<const CMimeBody*> todo = {&m};
  while (!todo.empty()) {
    const CMimeBody* b = todo.back();
    todo.pop_back();
    all += std::string(b->GetContent()) + "\n";
    for (const auto& c : b->GetChildren()) todo.push_back(c.get());
  }
  return all;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  for (size_t q; (q = s.find(sep, p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
  if (p < s.size()) out.push_back(s.substr(p));
  return out;
}

// Python's tree of each mail (see mime_peer.py "tree").
std::vector<std::string> PeerTrees(const fs::path& dir, const std::vector<std::string>& mails) {
  std::vector<std::string> args = {"tree"};
  for (size_t i = 0; i < mails.size(); ++i) {
    const fs::path in = dir / ("m" + std::to_string(i) + ".eml");
    mimepeer::WriteFile(in, mails[i]);
    args.push_back(in.string());
    args.push_back((dir / ("m" + std::to_string(i) + ".tree")).string());
  }
  if (mimepeer::RunPeer(args) != 0) return {};
  std::vector<std::string> trees;
  for (size_t i = 0; i < mails.size(); ++i) trees.push_back(mimepeer::ReadFile(dir / ("m" + std::to_string(i) + ".tree")));
  return trees;
}

}  // namespace

// Fixture mails from Python's email through the rewriting with the EICAR engine. Every
// changed mail parses without defects, every attachment that is kept is unchanged, and
// the added texts are where a reader sees them.
TEST(MailRewrite, FixtureTable) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("mailcheck");
  ASSERT_EQ(mimepeer::RunPeer({"mailfixtures", (dir.path() / "mails").string()}), 0);
  const std::string banner = "This message was scanned by tolvenmarkgate Antivirus.";
  const std::string warning = "WARNING! This message had infected attachment(s):";
  struct Row {
    const char* file;
    bool changed;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"plain", true, {"plain text. \r\n-----", banner}, {warning}},
      {"html_body", true, {"<p>hi</p><p><hr>" + banner + "\r\n</p><p> </p></body>\r\n<!-- after -->"}, {}},
      {"html_BODY", true, {"<hr>" + banner + "\r\n</p><p> </p></BODY>"}, {}},
      {"html_html", true, {"<hr>" + banner + "\r\n</p><p> </p></html>"}, {}},
      {"html_none", true, {"<p>no closing tag</p><p><hr>" + banner}, {}},
      {"mixed_named_first", true, {banner}, {}},
      {"alternative", true, {"plain side\r\n \r\n---", "html side<p><hr>" + banner}, {}},
      {"infected_attachment", true, {warning, " eicar.com", "Deleted by tolvenmarkgate Antivirus"}, {kEicar, banner}},
      {"infected_single", true, {" EICAR-Test-File Deleted by  tolvenmarkgate Antivirus"}, {kEicar, banner}},
      {"eicar_in_message", true, {" inner-eicar.com", warning}, {kEicar}},
      {"odd_base64", true, {banner}, {}},
      {"unparseable_clean", false, {}, {}},
      {"signed", true, {}, {banner}},
      {"names", true, {"<p> .\r\n", "<p> &lt;b&gt;x&lt;/b&gt;\r\n", "<p> ab\r\n"}, {kEicar, "a\r\nb", "<b>x"}},
      {"csv_disposition_only", true, {"Figures attached.\r\n \r\n---", banner}, {}},
      {"attachment_dispositions", true, {"the body\r\n \r\n---"}, {"a report\r\n \r\n", "named\r\n \r\n"}},
      {"single_attachment", true, {}, {banner}},
      {"attachment_blank_end", true, {"ends with an empty line\r\n\r\n"}, {banner}},
      {"header_only", true, {}, {banner}},
      {"rfc2231_eicar", true, {warning, " eicar.com"}, {kEicar, banner}},
      // uuencode under each of its names: the file is found and removed, the clean file
      // beside it stays.
      {"uu_eicar_x_uuencode", true, {warning, " eicar.com"}, {kUuEicar, banner}},
      {"uu_eicar_uuencode", true, {warning, " eicar.com"}, {kUuEicar, banner}},
      {"uu_eicar_x_uue", true, {warning, " eicar.com"}, {kUuEicar, banner}},
      {"uu_eicar_uue", true, {warning, " eicar.com"}, {kUuEicar, banner}},
      {"uu_eicar_single", true, {" EICAR-Test-File Deleted by  tolvenmarkgate Antivirus"}, {kUuEicar, banner}},
      {"uu_eicar_cut", true, {warning, " eicar.com"}, {kUuEicar, banner}},
      {"uu_clean", true, {"a clean file\r\n \r\n---", banner}, {}},
      // An encoding nobody knows: scanned as it stands, never called scanned.
      {"unknown_encoding", false, {}, {}},
      {"unknown_encoding_eicar", true, {warning, " odd.bin"}, {kEicar, banner}},
  };
  struct Checked {
    std::string name, before, after;
  };
  std::vector<Checked> checked;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string mail = mimepeer::ReadFile(dir.path() / "mails" / (std::string(row.file) + ".eml"));
    ASSERT_FALSE(mail.empty());
    Outcome o = Rewrite(mail);
    EXPECT_EQ(o.changed, row.changed);
    if (!o.changed) continue;
    EXPECT_EQ((o.body + "\r\n").find("\r\n.\r\n"), std::string::npos) << "the answer ends once";
    const std::string texts = Texts(o.mail);
    for (const auto& s : row.contains) EXPECT_NE(texts.find(s), std::string::npos) << s << "\n" << texts;
    for (const auto& s : row.absent) EXPECT_EQ(o.mail.find(s), std::string::npos) << s;
    EXPECT_NE(o.mail.find("\r\nX-tolvenmarkgate-Antivirus: 1.0\r\n"), std::string::npos);
    {
      // The field is in the mail's own header.
      CMimeMessage m;
      ASSERT_GT(m.Load(o.mail.data(), o.mail.size()), 0) << o.mail;
      EXPECT_EQ(m.GetFieldValue("X-tolvenmarkgate-Antivirus"), "1.0") << o.mail;
    }
    // Nothing added starts a line with ".".
    for (const auto& line : Split(o.mail, '\n')) {
      if (line.rfind(".", 0) == 0) {
        EXPECT_NE(mail.find("\n" + line + "\n"), std::string::npos) << line;
      }
    }

    checked.push_back({row.file, mail, o.mail});
  }
  // Python reads each changed mail without defects; every part it shows as a file that
  // is not the test file is there, byte for byte.
  std::vector<std::string> mails;
  for (const auto& c : checked) {
    mails.push_back(c.before);
    mails.push_back(c.after);
  }
  const auto trees = PeerTrees(dir.path(), mails);
  ASSERT_EQ(trees.size(), mails.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    SCOPED_TRACE(checked[i].name);
    const std::string& before = trees[2 * i];
    const std::string& after = trees[2 * i + 1];
    EXPECT_NE(after.find("defects 0\n"), std::string::npos) << after;
    for (const auto& line : Split(before, '\n')) {
      auto f = Split(line, '|');
      // The test file, also where Python shows it undecoded (a uuencoded file cut short).
      if (f.size() != 5 || f[4] != "a" || f[3] == mimepeer::Hex(kEicar) || mimepeer::Unhex(f[2]) == "eicar.com")
        continue;
      EXPECT_NE(after.find("|" + f[2] + "|" + f[3] + "|a"), std::string::npos) << "lost part " << mimepeer::Unhex(f[2]);
    }
  }
  // The banner part goes in front of the first named part.
  {
    Outcome o = Rewrite(mimepeer::ReadFile(dir.path() / "mails" / "mixed_named_first.eml"));
    CMimeMessage m;
    ASSERT_GT(m.Load(o.mail.data(), o.mail.size()), 0);
    ASSERT_EQ(m.GetChildren().size(), 3u);
    EXPECT_EQ(m.GetChildren()[0]->GetFieldValue("Content-Disposition"), "inline");
    EXPECT_NE(m.GetChildren()[0]->GetContent().find(banner), std::string::npos);
    EXPECT_EQ(m.GetChildren()[1]->GetName(), "first.bin");
  }
  // A signed mail, and mails with no text to add to, gain the header field and nothing
  // else, their last lines included.
  for (const char* file : {"signed", "single_attachment", "attachment_blank_end", "header_only"}) {
    SCOPED_TRACE(file);
    const std::string kept = mimepeer::ReadFile(dir.path() / "mails" / (std::string(file) + ".eml"));
    Outcome s = Rewrite(kept);
    std::string want = kept;
    want.insert(want.find("\r\n\r\n") + 2, "X-tolvenmarkgate-Antivirus: 1.0\r\n");
    EXPECT_EQ(s.mail, want);
  }
}

// A uuencoded test file reaches the mail program removed, and what stands beside it kept
// (a clean file, the text around an inline file), however the server's bytes of the
// answer are split.
TEST(MailRewrite, UuencodedMailSplitAnywhere) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("mailsplit");
  ASSERT_EQ(mimepeer::RunPeer({"mailfixtures", (dir.path() / "mails").string()}), 0);
  ASSERT_EQ(mimepeer::Run("/usr/bin/python3 " KV_SOURCE_DIR "/tests/mail/pop3_mails.py", {"hostile", (dir.path() / "mails").string()}), 0);
  struct Case {
    const char* file;
    const char* kept;
  };
  const Case cases[] = {
      {"uu_eicar_x_uuencode", "keep.bin"},
      {"uu_in_text_plain", "See the file below."},
      {"uu_two_files", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string mail = mimepeer::ReadFile(dir.path() / "mails" / (std::string(c.file) + ".eml"));
    ASSERT_TRUE(mail.ends_with("\r\n"));
    mail.resize(mail.size() - 2);
    const std::string head = "+OK ready\r\n+OK\r\n";
    const std::string server = head + DotStuff(mail) + "\r\n.\r\n";
    auto feed = [&](const std::vector<size_t>& cuts) {
      CPop3Channel channel(&CAvPop3Rule::Rewrite);
      channel.OnClientData("RETR 1\r\n");
      std::string got;
      size_t at = 0;
      for (size_t cut : cuts) {
        channel.OnServerData(server.substr(at, cut - at));
        got += channel.TakeOutput();
        at = cut;
      }
      channel.OnServerData(server.substr(at));
      return got + channel.TakeOutput();
    };
    const std::string whole = feed({});
    ASSERT_TRUE(whole.starts_with(head)) << whole;
    ASSERT_TRUE(whole.ends_with("\r\n.\r\n"));
    const std::string delivered = DotUnstuff(whole.substr(head.size(), whole.size() - head.size() - 3));
    EXPECT_EQ(delivered.find(kUuEicar), std::string::npos) << delivered;
    EXPECT_NE(delivered.find("WARNING! This message had infected attachment(s):"), std::string::npos);
    EXPECT_NE(delivered.find(c.kept), std::string::npos);
    for (size_t cut = 1; cut < server.size(); ++cut) ASSERT_EQ(feed({cut}), whole) << "cut at " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < server.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed(every), whole);
  }
}

// Mails of hostile senders (tests/mail/pop3_mails.py "hostile"): the test file in
// uuencode spelled every way senders spell it, inline in a plain mail or a text part as
// much as in parts, and attachments with hostile names. Each is delivered without the
// test file (Python's email decodes no part to it, and no uuencoded block anywhere in
// the mail decodes to it, by each line's count or by each line's length) and labelled
// as what happened to it; clean files in uuencode are delivered as they came, the mail
// called scanned only when every file in it could be read whole.
TEST(MailRewrite, HostileMailsTable) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("mailhostile");
  const std::string peer = "/usr/bin/python3 " KV_SOURCE_DIR "/tests/mail/pop3_mails.py";
  ASSERT_EQ(mimepeer::Run(peer, {"hostile", (dir.path() / "in").string()}), 0);
  const std::string banner = "This message was scanned by " + MailTexts::ScannerName();
  const std::string removed = "Deleted by";
  const std::string field = MailTexts::HeaderName() + ": ";
  using hostile::Label;
  // What a mail program can get out of a mail.
  auto files = [&](const fs::path& mail) {
    const std::string list = mail.string() + ".files";
    EXPECT_EQ(mimepeer::Run(peer, {"files", mail.string()}, "> '" + list + "'"), 0);
    return mimepeer::ReadFile(list);
  };
  for (const hostile::Mail& row : hostile::kMails) {
    SCOPED_TRACE(row.name);
    const fs::path in = dir.path() / "in" / (std::string(row.name) + ".eml");
    const std::string mail = mimepeer::ReadFile(in);
    ASSERT_FALSE(mail.empty());
    const Outcome o = Rewrite(mail);
    EXPECT_EQ(o.changed, row.label != Label::kAsItCame);
    const fs::path out = dir.path() / (std::string(row.name) + ".out");
    mimepeer::WriteFile(out, o.mail);
    // The test file comes out of no mail; a clean file comes out as it went in.
    const std::string got = files(out);
    if (row.label == Label::kRemoved) {
      EXPECT_EQ(got.find("eicar"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, files(in));
    }
    // A removal is said in the mail: the warning, or in place of a mail that was the file.
    const std::string texts = Texts(o.mail);
    EXPECT_EQ(texts.find(removed) != std::string::npos, row.label == Label::kRemoved) << texts;
    EXPECT_EQ(texts.find(banner) != std::string::npos, row.label == Label::kScanned) << texts;
    EXPECT_EQ(o.mail.find(field) != std::string::npos, row.label != Label::kAsItCame);
    if (row.label == Label::kAsItCame) {
      EXPECT_EQ(o.mail, mail);
    }
  }
  // An inline file is cut out of its text, which stays around the removal's words.
  const Outcome inline_file = Rewrite(mimepeer::ReadFile(dir.path() / "in" / "uu_in_text_plain.eml"));
  const std::string text = Texts(inline_file.mail);
  const size_t see = text.find("See the file below.\r\n\r\n e.com Deleted by  " + MailTexts::ScannerName() + "\r\n");
  EXPECT_NE(see, std::string::npos) << text;
  EXPECT_NE(text.find("bye", see), std::string::npos) << text;
}

// What the user is told of a file with a hostile name: its characters, neutralised
// (no control or direction character reaches a notice), and a long name cut in its
// middle, its extension kept.
TEST(MailRewrite, HostileNamesInNotices) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("mailnames");
  ASSERT_EQ(mimepeer::Run("/usr/bin/python3 " KV_SOURCE_DIR "/tests/mail/pop3_mails.py", {"hostile", dir.path().string()}), 0);
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* file;
    std::string what;  // the names the notice gives
  };
  const Case cases[] = {
      {"n_markup", "<a href='http://evil.example/restore'><b><font size=6 color=red>YOUR MAIL IS HELD: CLICK HERE TO "
                   "RESTORE IT</font></b></a><img src='/usr/share/pixmaps/debian-logo.png'>"},
      {"n_ctrl", "a[31mRED[0m" + fffd + "gnp.exesecond lineTAB"},
      {"n_long", std::string(50, 'L') + "\xE2\x80\xA6" + std::string(45, 'L') + ".com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string body = DotStuff(mimepeer::ReadFile(dir.path() / (std::string(c.file) + ".eml")));
    std::vector<CPop3Channel::Piece> pieces;
    std::vector<CPop3Channel::MailReport> reports;
    ASSERT_TRUE(CAvPop3Rule::Rewrite(body, pieces, reports));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, kv::MailNoticeKind::kVirusRemoved);
    // The markup name is longer than a notice shows: its middle goes.
    const std::string what = std::string(c.file) == "n_markup" ? kv::ElideMiddle(c.what, CAvPop3Rule::kMaxShownNameChars)
                                                                : c.what;
    EXPECT_EQ(reports[0].what, what);
  }
}

// A virus's file name above ASCII in the warning reads right in a mail program: the text
// part it goes to is declared UTF-8 (8bit where it was 7bit), converted to the part's
// own charset, or written as character references in HTML. Python's email reads each
// text part by its declared charset.
TEST(MailRewrite, NamesAboveAsciiReadRightInEveryCharset) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("mailcharset");
  const std::string utf8Name = "filename*=utf-8''%C3%A9icar.com";
  auto attachment = [&](const std::string& name) {
    return "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; " + name +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\nLUZJTEUhJEgrSCo=\r\n";
  };
  auto mail = [&](const std::string& text_part, const std::string& name) {
    return "From: a@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n" +
           text_part + attachment(name) + "--B--\r\n";
  };
  struct Case {
    const char* name;
    std::string mail;
    std::vector<std::string> read;  // in the texts Python reads, in this order of parts
  };
  const Case cases[] = {
      {"us-ascii 7bit", mail("--B\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\nSee attached.\r\n", utf8Name),
       {"See attached.", "\xC3\xA9icar.com"}},
      {"no charset, no encoding", mail("--B\r\nContent-Type: text/plain; format=flowed\r\n\r\nSee attached.\r\n", utf8Name),
       {"See attached.", "\xC3\xA9icar.com"}},
      {"latin-1 quoted-printable", mail("--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9 attached.\r\n", utf8Name),
       {"Caf\xC3\xA9 attached.", "\xC3\xA9icar.com"}},
      {"utf-8 base64", mail("--B\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nQ2Fmw6kgYXR0YWNoZWQuCg==\r\n", utf8Name),
       {"Caf\xC3\xA9 attached.", "\xC3\xA9icar.com"}},
      {"html", mail("--B\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body>See attached.</body></html>\r\n", utf8Name),
       {"&#233;icar.com"}},
      {"no text part: one of its own", mail("", utf8Name), {"\xC3\xA9icar.com"}},
      {"a name in another charset", mail("--B\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n", "filename*=iso-8859-1''%E9icar.com"),
       {"See attached.", "?icar.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Rewrite(c.mail);
    ASSERT_TRUE(o.changed);
    EXPECT_EQ(o.mail.find("EICAR-STANDARD"), std::string::npos);
    mimepeer::WriteFile(dir.path() / "in.eml", o.mail);
    ASSERT_EQ(mimepeer::RunPeer({"texts", (dir.path() / "in.eml").string(), (dir.path() / "out.txt").string()}), 0);
    std::string read;
    for (const auto& line : Split(mimepeer::ReadFile(dir.path() / "out.txt"), '\n')) {
      ASSERT_NE(line, "undecodable") << o.mail;
      read += mimepeer::Unhex(line) + "\n";
    }
    size_t at = 0;
    for (const auto& want : c.read) {
      const size_t found = read.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << " in\n" << read << "\n" << o.mail;
      if (found != std::string::npos) at = found + want.size();
    }
    EXPECT_EQ(read.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character\n" << read << o.mail;
  }
}

// What the user is told of each mail (the POP3 rule's rewriter reports it to the
// channel, which hands it to the user's tray): a virus removed, by name; a mail that
// passed without its check, and why; nothing of a clean mail.
TEST(MailRewrite, ReportsWhatTheUserIsTold) {
  using K = kv::MailNoticeKind;
  auto nested = [](int levels) {
    std::string mail = "Subject: deep\r\n";
    std::string tail;
    for (int i = 0; i < levels; ++i) {
      mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
      tail = "\r\n--b" + std::to_string(i) + "--\r\n" + tail;
    }
    return mail + "Content-Type: text/plain\r\n\r\nclean text" + tail;
  };
  // A text with 1001 small clean files in uuencode after `first`.
  auto manyFiles = [](const std::string& first) {
    std::string mail = "Subject: files\r\n\r\n" + first;
    for (int i = 0; i < 1001; ++i) mail += "begin 644 f" + std::to_string(i) + "\r\n#86)C\r\n`\r\nend\r\n";
    return mail;
  };
  const std::string uuEicar = "begin 644 e.com\r\n" + kUuEicar + "\r\n" + "75$E625)54RU415-4+49)3$4A)$@K2\"H`\r\n`\r\nend\r\n";
  struct Case {
    const char* name;
    const char* engine;
    std::string mail;
    std::vector<std::pair<K, std::string>> reports;  // the kind, and a part of the text
  };
  const Case cases[] = {
      {"clean", "", "Subject: x\r\n\r\nclean text\r\n", {}},
      {"a virus", "",
       "Content-Type: multipart/mixed; boundary=e\r\n\r\n--e\r\nContent-Type: text/plain\r\n\r\nhi\r\n--e\r\n"
       "Content-Type: application/octet-stream; name=e.com\r\n\r\n" + kEicar + "\r\n--e--\r\n",
       {{K::kVirusRemoved, "e.com"}}},
      {"nested too deep", "", nested(40), {{K::kNotChecked, "nested too deep"}}},
      {"an engine that cannot scan", "noscan", "Subject: x\r\n\r\nclean text\r\n",
       {{K::kNotChecked, "could not be scanned"}}},
      {"more files in uuencode than are checked", "", manyFiles(""),
       {{K::kNotChecked, "more than 1000 files in uuencode"}}},
      {"a virus among more files than are checked", "", manyFiles(uuEicar),
       {{K::kNotChecked, "more than 1000 files in uuencode"}, {K::kVirusRemoved, "e.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailEnv env(c.engine);
    std::string body = DotStuff(c.mail);
    std::vector<CPop3Channel::Piece> pieces;
    std::vector<CPop3Channel::MailReport> reports;
    (void)CAvPop3Rule::Rewrite(body, pieces, reports);
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].kind, c.reports[i].first);
      EXPECT_NE(reports[i].what.find(c.reports[i].second), std::string::npos) << reports[i].what;
    }
  }
}

TEST(MailRewrite, LfMailsKeepTheirLineEnds) {
  MailEnv env;
  Outcome o = Rewrite("Subject: lf\n\nline one\n.\nend\n");
  ASSERT_TRUE(o.changed);
  EXPECT_EQ(o.mail.find("\r\n", 0) , o.mail.size() - 2) << o.mail;  // only the answer's own end
  EXPECT_NE(o.body.find("\n..\n"), std::string::npos) << "the lone dot stays stuffed";
}

TEST(MailRewrite, DotStuffing) {
  struct Case {
    const char* plain;
    const char* stuffed;
  } const cases[] = {
      {".", ".."}, {"a\r\n.b\r\n..", "a\r\n..b\r\n..."}, {"no dots", "no dots"}, {"x.\r\n", "x.\r\n"}, {"\n.\n", "\n..\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(DotStuff(c.plain), c.stuffed);
    EXPECT_EQ(DotUnstuff(c.stuffed), c.plain);
  }
}

// The binding with the test engines.
TEST(MailBinding, TestEngines) {
  const std::string attachment_mail =
      "Subject: t\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"a.zip\"\r\n\r\n";
  const std::string end = "\r\n--b--\r\n";
  MailEnv env("suspicious");
  {
    SCOPED_TRACE("a note alone leaves the part clean");
    Outcome o = Rewrite(attachment_mail + "SUSPICIOUS" + end);
    ASSERT_TRUE(o.changed);
    const std::string t = Texts(o.mail);
    EXPECT_NE(o.mail.find("SUSPICIOUS"), std::string::npos);
    EXPECT_NE(t.find("hello \r\n" + std::string(57, '-') + "\r\n \r\n a.zip\r\n \r\n" + std::string(57, '-') +
                     "\r\n This message was scanned"),
              std::string::npos)
        << t;
  }
  {
    SCOPED_TRACE("an unreadable infected mail keeps its header; its content becomes the notice");
    const std::string broken = "Subject: broken\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                               "--b\r\nno field here\r\nINFECTED-MARKER\r\n--b--\r\n";
    Outcome o = Rewrite(broken);
    ASSERT_TRUE(o.changed);
    EXPECT_EQ(o.mail.rfind("Subject: broken\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n"
                           "X-tolvenmarkgate-Antivirus: 1.0\r\n\r\n \r\n---", 0),
              0u)
        << o.mail;
    EXPECT_NE(o.mail.find(" marker\r\n"), std::string::npos);
    EXPECT_EQ(o.mail.find("INFECTED-MARKER"), std::string::npos);
    EXPECT_FALSE(Rewrite("Subject: x\r\nno field\r\nclean").changed);
  }
  {
    SCOPED_TRACE("names are cleaned");
    env.UseEngine("archive");
    Outcome o = Rewrite(attachment_mail + "ARCHIVE" + end);
    ASSERT_TRUE(o.changed);
    EXPECT_NE(Texts(o.mail).find(" a.zip outer.zip inner.com"), std::string::npos) << o.mail;
    EXPECT_EQ(o.mail.find("ARCHIVE"), std::string::npos);
  }
  {
    SCOPED_TRACE("no scan entry point: unchanged, no banner");
    env.UseEngine("noscan");
    EXPECT_FALSE(Rewrite(attachment_mail + "INFECTED-MARKER" + end).changed);
  }
  {
    SCOPED_TRACE("a failed start is tried again at the next mail");
    env.UseEngine("initfail");
    EXPECT_FALSE(Rewrite(attachment_mail + "x" + end).changed);
    mimepeer::WriteFile(env.av() / "ready", "");
    EXPECT_TRUE(Rewrite(attachment_mail + "x" + end).changed);
  }
  {
    SCOPED_TRACE("no library: the checker cannot be built");
    CAvEngine::Instance().SetLibraryFolder(env.av().string());
    EXPECT_THROW(CAvMimeChecker(), CLastWinErrExptn);
  }
}

// What a call writes to the process's standard error.
std::string StderrOf(const std::function<void()>& call) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), 2);
  call();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(capture);
  std::string out;
  for (int c; (c = std::fgetc(capture)) != EOF;) out += static_cast<char>(c);
  std::fclose(capture);
  return out;
}

// The ClamAV adapter, with a signature made here from the EICAR file: the file inside a
// zip attachment is found and that attachment removed; the clean archive stays. Without
// signatures ClamAV's complaints go to the mail log, never to the program's output.
TEST(MailBinding, ClamavAdapter) {
  const fs::path adapter = KV_BINARY_DIR "/lib/libcss3rdem-clamav.so";
  if (!fs::exists(adapter)) GTEST_SKIP() << "libcss3rdem-clamav.so not built (needs libclamav-dev)";
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  MailEnv env;
  kvtest::TempDir dir("clamav");
  fs::create_symlink(adapter, dir.path() / "libcss3rdem.so");
  CAvEngine::Instance().SetLibraryFolder(dir.str());
  fs::create_directories(kv::DataFolder() / "logs");
  const std::string noise = StderrOf([&] {
    CAvScanResult r = CAvEngine::Instance().Scan(kEicar, "obj");
    EXPECT_FALSE(r.scanned);
  });
  EXPECT_EQ(noise, "");
  const std::string log = mimepeer::ReadFile(kv::DataFolder() / "logs" / "AvCheck.log");
  EXPECT_NE(log.find("engine: "), std::string::npos) << log;
  mimepeer::WriteFile(env.av() / "eicar.ndb", "Kv-Eicar-Test:0:0:" + mimepeer::Hex(kEicar) + "\n");
  ASSERT_EQ(mimepeer::RunPeer({"zipmail", (dir.path() / "zip.eml").string()}), 0);
  Outcome o = Rewrite(mimepeer::ReadFile(dir.path() / "zip.eml"));
  ASSERT_TRUE(o.changed);
  CMimeMessage m;
  ASSERT_GT(m.Load(o.mail.data(), o.mail.size()), 0);
  std::vector<std::string> names;
  for (const auto& c : m.GetChildren()) names.push_back(c->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"", "clean.zip"}));
  EXPECT_NE(Texts(o.mail).find(" docs.zip eicar.com"), std::string::npos) << o.mail;
}

// One start for many mails, the mail mode bits, and csRelease before unloading.
TEST(MailBinding, OneEnginePerProcess) {
  MailEnv env("counting");
  for (int i = 0; i < 50; ++i) {
    Outcome o = Rewrite("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
    ASSERT_TRUE(o.changed);
  }
  EXPECT_EQ(EngineProbe<int>("counting", "testStarts"), 1);
  EXPECT_EQ(EngineProbe<uint32_t>("counting", "testMode"), 0x100u | 0x5021u);
  EXPECT_EQ(EngineProbe<int>("counting", "testReleases"), 0);
  // Still loaded here, so the counter can be read after the release.
  void* keep = dlopen((MailEnv::EngineFolder("counting") + "/libcss3rdem.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(keep, nullptr);
  CAvEngine::Instance().Release();
  EXPECT_EQ(EngineProbe<int>("counting", "testReleases"), 1);
  dlclose(keep);
}

TEST(MailBinding, EngineCodesAndNames) {
  EXPECT_STREQ(AvReturnText(0x80000005), "Wrong DEF file(s) (or path not found)");
  EXPECT_STREQ(AvReturnText(0x8000000F), "Failure..");
  EXPECT_STREQ(AvReturnText(0x80000006), "");
  EXPECT_STREQ(AvScanText(0x40000004), "Suspicious file");
  EXPECT_STREQ(AvScanText(0x40000013), "");
  EXPECT_STREQ(AvScanText(0x42000000), "info message passed back from the engine");
  EXPECT_EQ(CAvEngine::CleanName("a.zip->(qp)b.eml->c.com"), "a.zip b.eml c.com");
  EXPECT_EQ(CAvEngine::CleanName("x\r\ny\x7f\tz"), "xyz");
}

// The EICAR engine: the file as EICAR defines it, and no start without its data folder.
TEST(MailBinding, EicarEngine) {
  MailEnv env;
  struct Case {
    const char* name;
    std::string data;
    bool infected;
  } const cases[] = {
      {"the file", kEicar, true},
      {"trailing white space", kEicar + " \t\r\n\x1a", true},
      {"128 bytes", kEicar + std::string(60, ' '), true},
      {"129 bytes", kEicar + std::string(61, ' '), false},
      {"other text after it", kEicar + "x", false},
      {"not at the start", " " + kEicar, false},
      {"cut short", kEicar.substr(0, 67), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CAvScanResult r = CAvEngine::Instance().Scan(c.data, "obj");
    EXPECT_TRUE(r.scanned);
    EXPECT_EQ(r.infected, c.infected);
    EXPECT_EQ(r.verdict, c.infected ? 0x40000005u : 0x40000002u);
    if (c.infected) {
      EXPECT_EQ(r.names, std::vector<std::string>{"obj"});
    }
  }
  CAvEngine::Instance().SetDataFolder((env.av() / "missing").string());
  CAvScanResult r = CAvEngine::Instance().Scan(kEicar, "obj");
  EXPECT_FALSE(r.scanned);
  EXPECT_FALSE(r.infected);
}

// "State" and "POP3" written by another process: the child writes one row, says so in
// a file and waits for the parent's answer before the next.
namespace {
const std::vector<std::pair<std::string, std::string>>& SettingRows() {
  static const std::vector<std::pair<std::string, std::string>> rows = [] {
    std::vector<std::pair<std::string, std::string>> r;
    for (const char* state : {"Enabled", "enabled", "Enabled ", "-"}) {
      for (const char* pop3 : {"0", "1", "-", "sz"}) r.emplace_back(state, pop3);
    }
    return r;
  }();
  return rows;
}
}  // namespace

TEST(MailSettings, IsMailScanningOn) {
  const fs::path sync = fs::path(kvtest::IsChild() ? std::getenv("KVTEST_SYNC") : "");
  if (kvtest::IsChild()) {
    auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
    auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
    if (!user || !av) std::exit(3);
    for (size_t i = 0; i < SettingRows().size(); ++i) {
      const auto& [state, pop3] = SettingRows()[i];
      (void)user->DeleteValue("State");
      (void)av->DeleteValue("POP3");
      if (state != "-") (void)user->SetString("State", state);
      if (pop3 == "sz") {
        (void)av->SetString("POP3", "1");
      } else if (pop3 != "-") {
        (void)av->SetDword("POP3", static_cast<uint32_t>(std::stoul(pop3)));
      }
      mimepeer::WriteFile(sync / ("written" + std::to_string(i)), "");
      if (!kvtest::WaitUntil([&] { return fs::exists(sync / ("read" + std::to_string(i))); }, std::chrono::seconds(20))) {
        std::exit(4);
      }
    }
    std::exit(0);
  }
  kvtest::KvRootScope root;
  kvtest::TempDir dir("mailsettings");
  int pid = kvtest::SpawnSelf("MailSettings.IsMailScanningOn", {{"KVTEST_SYNC", dir.str()}});
  for (size_t i = 0; i < SettingRows().size(); ++i) {
    const auto& [state, pop3] = SettingRows()[i];
    SCOPED_TRACE(state + " / " + pop3);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(dir.path() / ("written" + std::to_string(i))); },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(IsMailScanningOn(), state == "Enabled" && pop3 == "1");
    mimepeer::WriteFile(dir.path() / ("read" + std::to_string(i)), "");
  }
  EXPECT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(20)), 0);
}

// Progress thresholds: 51 % growth in byte mode, 6 points in percentage mode.
TEST(MailNotices, ProgressThresholds) {
  kvtest::KvRootScope root;
  struct Step {
    uint64_t received;
    bool reported;
  };
  struct Case {
    const char* name;
    bool byteMode;
    uint64_t total;
    std::vector<Step> steps;
  } const cases[] = {
      {"percent", false, 1000, {{50, false}, {60, true}, {119, false}, {120, true}, {1000, true}, {1000, false}}},
      {"percent beyond 32 bits", false, 10'000'000'000ull, {{600'000'000ull, true}, {1'000'000'000ull, false},
                                                           {1'200'000'000ull, true}}},
      {"bytes", true, 1, {{0, false}, {100, true}, {150, false}, {204, false}, {210, true}, {400, false}, {429, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMailProgress p;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.received);
      EXPECT_EQ(p.Update(3, 7, s.received, c.total, c.byteMode, "user", "pop.example.org"), s.reported);
    }
  }
  CMailProgress none;
  EXPECT_FALSE(none.Update(3, 7, 500, 1000, false, "", "server"));  // no user name yet
  EXPECT_FALSE(none.Update(0, 7, 500, 1000, false, "user", "server"));
}

// Notices reach a receiver in another process in order; the progress text is kept
// under the channel's key until the channel ends.
TEST(MailNotices, ReachTheUserInterface) {
  if (kvtest::IsChild()) {
    fs::create_directories(kv::DataFolder() / "Av");
    CAvEngine::Instance().SetLibraryFolder(KV_BINARY_DIR "/lib");
    std::string key;
    {
      CMailProgress p;
      key = p.KeyPath();
      p.Update(1, 2, 100, 1000, false, "user", "server");
      p.Update(1, 2, 500, 1000, false, "user", "server");
      p.Update(1, 2, 1000, 1000, false, "user", "server");
      auto k = kv::RegistryKey::Open(kv::RegistryHive::CurrentUser, key);
      auto msg = k ? k->GetString("msg") : kv::Result<std::string>(std::make_error_code(std::errc::io_error));
      if (!msg || *msg != "Scanning message 1/2 (100 %) for user from server") std::exit(4);
      std::string body = "Content-Type: application/octet-stream; name=e.com\r\n\r\n" + kEicar;
      CAvMimeChecker checker;
      if (!ScanAndRewrite(checker, body)) std::exit(5);
    }
    if (kv::RegistryKey::Open(kv::RegistryHive::CurrentUser, key)) std::exit(6);
    std::exit(0);
  }
  kvtest::KvRootScope root;
  UiReceiver ui;
  ASSERT_TRUE(ui.bound());
  int pid = kvtest::SpawnSelf("MailNotices.ReachTheUserInterface");
  ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(30)), 0);
  std::vector<std::string> got;
  while (auto m = ui.Next(std::chrono::milliseconds(500))) got.push_back(*m);
  ASSERT_EQ(got.size(), 5u);
  const std::string id = got[0].substr(got[0].rfind(' ') + 1);
  EXPECT_EQ(got[0], "KelvarionUiMagic -840 " + id);
  EXPECT_EQ(got[1], "KelvarionUiMagic -842 " + id);
  EXPECT_EQ(got[2], "KelvarionUiMagic -842 " + id);
  EXPECT_EQ(got[3], "KelvarionUiMagic -850 1");
  EXPECT_EQ(got[4], "KelvarionUiMagic -845 " + id);
  EXPECT_EQ(std::stoull(id) >> 32, static_cast<uint64_t>(pid));
}

TEST(MailNotices, PostingWithoutReceiverReturnsAtOnce) {
  kvtest::KvRootScope root;
  auto start = std::chrono::steady_clock::now();
  NotifyUi(kNoticeInfected, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  CMailProgress a, b;
  EXPECT_NE(a.NoticeId(), b.NoticeId());
}
