#include "MailRewrite.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

#include "AvTrace.h"
#include "CAvChecker.h"
#include "CMimeBody.h"
#include "CMimeRegistry.h"
#include "CMimeWriter.h"
#include "MailNotices.h"
#include "UuFileReader.h"
#include "common/Brand.h"

namespace {

constexpr size_t kDashCount = 57;
// Files in uuencode checked one by one in one part.
constexpr size_t kMaxUuFiles = 1000;

// Added text takes the mail's line ends: "\r\n", "\n\r" and a bare "\n" all become eol.
std::string Normalize(std::string_view text, std::string_view eol) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
        (c == '\n' && i + 1 < text.size() && text[i + 1] == '\r')) {
      out += eol;
      ++i;
    } else if (c == '\n' || c == '\r') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

// Names one a line, every line starting with a blank (a name from the sender never
// starts a line, so never a ".").
std::string NameLines(const std::vector<std::string>& names, bool leadingBlank) {
  std::string out = leadingBlank ? " " : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += "\n ";
    out += names[i];
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of the UTF-8 sequence at text[i] (shortest forms, no surrogates), 0 when
// none starts there.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  if ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) >= 0xA0) || (c == 0xF0 && at(i + 1) < 0x90) ||
      (c == 0xF4 && at(i + 1) >= 0x90)) {
    return 0;
  }
  return n;
}

// The text as UTF-8: a file name from a mail may be in any charset, and a byte that
// does not belong to a UTF-8 sequence becomes '?'.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// UTF-8 text with every character above ASCII as an HTML character reference, which
// reads right whatever charset the page has.
std::string HtmlCharacterReferences(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = Utf8SequenceAt(utf8, i);
    if (n <= 1) {
      out += n == 1 ? utf8[i] : '?';
      ++i;
      continue;
    }
    uint32_t cp = static_cast<unsigned char>(utf8[i]) & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += "&#" + std::to_string(cp) + ";";
    i += n;
  }
  return out;
}

// UTF-8 text in another charset; characters it lacks as the converter writes them
// nearest, else '?'. Nothing when the charset is unknown here.
std::optional<std::string> FromUtf8(std::string_view utf8, const std::string& charset) {
  iconv_t cd = ::iconv_open((charset + "//TRANSLIT").c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in(utf8);
  char* from = in.data();
  size_t left = in.size();
  char buffer[256];
  while (left > 0) {
    char* to = buffer;
    size_t room = sizeof buffer;
    const size_t r = ::iconv(cd, &from, &left, &to, &room);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A character the charset has no form for: '?' in its place.
      out += '?';
      const size_t n = std::max<size_t>(1, Utf8SequenceAt(std::string_view(from, left), 0));
      from += std::min(n, left);
      left -= std::min(n, left);
    }
  }
  ::iconv_close(cd);
  return out;
}

// A Content-Type value with its charset parameter set to `charset`.
std::string WithCharset(std::string_view value, std::string_view charset) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  auto trim = [](std::string t) {
    const size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
  };
  std::string out = trim(parts[0]).empty() ? std::string("text/plain") : trim(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string p = trim(parts[i]);
    if (p.empty() || MimeEqualNoCase(trim(p.substr(0, p.find('='))), "charset")) continue;
    out += "; " + p;
  }
  return out + "; charset=" + std::string(charset);
}

// Text to add to the text body b, in b's charset. Text above ASCII (a file name) makes
// a body without a charset, or in US-ASCII, a UTF-8 one (8bit where it was 7bit); a
// body in another charset gets the text converted to it.
std::string TextForBody(CMimeBody& b, std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  const std::string utf8 = ValidUtf8(text);
  std::string charset = b.GetParameter("charset");
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (charset == "utf-8" || charset == "utf8") return utf8;
  if (charset.empty() || charset == "us-ascii" || charset == "ascii") {
    b.SetField("Content-Type", WithCharset(b.GetFieldValue("Content-Type"), "utf-8"));
    const std::string cte = b.GetTransferEncoding();
    if (cte.empty() || MimeEqualNoCase(cte, "7bit")) b.SetField("Content-Transfer-Encoding", "8bit");
    return utf8;
  }
  if (auto converted = FromUtf8(utf8, charset)) return *converted;
  std::string ascii;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = std::max<size_t>(1, Utf8SequenceAt(utf8, i));
    ascii += n == 1 ? utf8[i] : '?';
    i += n;
  }
  return ascii;
}

// The Content-Type and transfer encoding of a new plain text body holding `text`.
void DeclarePlainText(CMimeBody& b, std::string_view text) {
  const bool ascii = IsAscii(text);
  b.SetField("Content-Type", ascii ? "text/plain" : "text/plain; charset=utf-8");
  b.SetField("Content-Transfer-Encoding", ascii ? "7bit" : "8bit");
}

bool IsMultipart(const CMimeBody& b) { return b.GetMediaType() == kMediaMultipart; }
// A part a mail program shows as a file is never changed: a named one, an attachment,
// and one whose transfer encoding holds a file (uuencode) or is not known.
bool HasName(const CMimeBody& b) {
  const MimeTransferKind kind = MimeTransferKindOf(b.GetTransferEncoding());
  return b.IsAttachment() || kind == MimeTransferKind::kUuencode || kind == MimeTransferKind::kUnknown;
}

// The last multipart/alternative body of the tree below b (b included).
CMimeBody* FindAlternative(CMimeBody& b) {
  CMimeBody* found = (IsMultipart(b) && b.GetSubType() == "alternative") ? &b : nullptr;
  for (const auto& c : b.GetChildren()) {
    if (!IsMultipart(*c)) continue;
    if (c->GetSubType() == "alternative") {
      found = c.get();
    } else if (CMimeBody* below = FindAlternative(*c)) {
      found = below;
    }
  }
  return found;
}

CMimeBody* LastUnnamedTextLeaf(CMimeBody& m) {
  std::vector<CMimeBody*> leaves;
  m.GetLeaves(leaves);
  CMimeBody* found = nullptr;
  for (CMimeBody* b : leaves) {
    if (b->GetMediaType() == kMediaText && !HasName(*b)) found = b;
  }
  return found;
}

bool HasSignedPart(const CMimeBody& b) {
  if (IsMultipart(b) && (b.GetSubType() == "signed" || b.GetSubType() == "encrypted")) return true;
  for (const auto& c : b.GetChildren()) {
    if (HasSignedPart(*c)) return true;
  }
  return false;
}

class Rewriter {
 public:
  Rewriter(CAvMimeChecker& checker, std::string_view eol) : checker_(checker), eol_(eol) {}

  std::string Text(std::string_view t) const { return Normalize(t, eol_); }

  // Scans b and its children; infected children are removed. True when b's own content
  // is infected. A decoded content is let go after its scan.
  bool ScanPart(CMimeBody& b, std::vector<std::string>& names, std::vector<std::string>& notes) {
    bool infected = false;
    if (!b.GetContent().empty()) {
      const MimeTransferKind kind = MimeTransferKindOf(b.GetTransferEncoding());
      // A part in uuencode: every file in it, under the part's name.
      const bool uu = kind == MimeTransferKind::kUuencode;
      const size_t files = uu ? ScanFiles(b, b.GetEncodedContent(), false, infected, names, notes) : 0;
      if (files == 0) {
        std::vector<std::string> found;
        infected |= checker_.Scan(b.GetContent(), found, b.GetFileName());
        names.insert(names.end(), found.begin(), found.end());
        notes.insert(notes.end(), checker_.Notes().begin(), checker_.Notes().end());
        if (!b.ContentDecodedWhole()) {
          // Not decoded (an unknown encoding), or only in part: the bytes as they stand are
          // scanned too, and the mail is not called scanned.
          undecoded_ = true;
          if (b.GetEncodedContent() != b.GetContent()) {
            found.clear();
            infected |= checker_.Scan(b.GetEncodedContent(), found, b.GetFileName());
            names.insert(names.end(), found.begin(), found.end());
            notes.insert(notes.end(), checker_.Notes().begin(), checker_.Notes().end());
          }
        }
      }
      // Files written in uuencode into the content of a part (decoded, or as it stands in
      // an unknown encoding), which mail programs decode where they show a text. A file
      // found in a text of the mail's own is taken out of it; anywhere else the part goes.
      if (!uu && !IsMultipart(b)) {
        const bool ownText = b.GetMediaType() == kMediaText && !HasName(b);
        ScanFiles(b, b.GetContent(), ownText, infected, names, notes);
      }
      b.ReleaseContent();
    }
    // A part that was not taken apart was scanned as one object only.
    if (b.IsOpaque() && !infected) incomplete_ = true;
    std::vector<const CMimeBody*> infected_children;
    for (const auto& c : b.GetChildren()) {
      std::vector<std::string> child_names, child_notes;
      const bool child_infected = ScanPart(*c, child_names, child_notes);
      names.insert(names.end(), child_names.begin(), child_names.end());
      if (child_infected) {
        infected_children.push_back(c.get());
      } else {
        notes.insert(notes.end(), child_notes.begin(), child_notes.end());
      }
    }
    for (const CMimeBody* c : infected_children) b.RemoveChild(c);
    return infected;
  }

  bool AddText(CMimeBody& b, const std::string& t) const {
    if (HasName(b)) return false;
    if (IsMultipart(b)) {
      if (b.GetSubType() == "alternative") {
        bool any = false;
        for (const auto& c : b.GetChildren()) {
          if (c->GetMediaType() == kMediaText) any |= AddText(*c, t);
        }
        return any;
      }
      // A part of its own, in front of the first attachment.
      const CMimeBody* first_named = nullptr;
      for (const auto& c : b.GetChildren()) {
        if (HasName(*c)) {
          first_named = c.get();
          break;
        }
      }
      CMimeBody* part = b.InsertChildBefore("text/plain", first_named);
      const std::string text = IsAscii(t) ? t : ValidUtf8(t);
      DeclarePlainText(*part, text);
      part->SetField("Content-Disposition", "inline");
      part->SetContent(text);
      return true;
    }
    if (b.GetMediaType() != kMediaText) return false;
    if (b.GetSubType().rfind("htm", 0) == 0) {
      std::string html = "<p>" + HtmlCharacterReferences(HtmlEscape(ValidUtf8(t))) + "</p>";
      ReplaceAll(html, HtmlEscape(Text(MailTexts::DashLine())), "<hr>");
      ReplaceAll(html, "\n", "\n</p><p>");
      const std::string_view content = b.GetContent();
      size_t at = std::string::npos;
      for (const char* tag : {"</body>", "</BODY>", "</html>", "</HTML>"}) {
        if ((at = content.rfind(tag)) != std::string::npos) break;
      }
      b.InsertContent(at == std::string::npos ? content.size() : at, html);
    } else {
      b.InsertContent(SIZE_MAX, TextForBody(b, t));
    }
    return true;
  }

  // Some part was scanned only as a whole (not taken apart).
  bool Incomplete() const { return incomplete_; }
  // Some part's content could not be decoded whole (it was scanned as it stands too).
  bool Undecoded() const { return undecoded_; }
  // Some part held more files in uuencode than are checked one by one.
  bool TooManyFiles() const { return too_many_files_; }

  // The infected parts are gone; the notice goes where a reader sees it.
  bool ReplaceInfectedText(CMimeMessage& m, const std::string& notice) {
    if (!IsMultipart(m)) {
      std::vector<std::string> names;
      const bool infected = checker_.Scan(m.GetContent(), names, m.GetFileName());
      m.ReleaseContent();
      if (infected) {
        const std::string text = Text(NameLines(names, true) + MailTexts::PartRemovalTail());
        m.SetContent(m.GetMediaType() == kMediaText ? TextForBody(m, text) : text);
        return true;
      }
      return AddText(m, notice);
    }
    std::vector<std::string> ignored;
    if (!m.GetContent().empty() && checker_.Scan(m.GetContent(), ignored, {})) m.SetContent(std::string_view());
    m.ReleaseContent();
    CMimeBody* alternative = RescanTextLeaves(m);
    CMimeBody* place = alternative ? alternative : FindAlternative(m);
    if (!place) place = LastUnnamedTextLeaf(m);
    if (!place) place = &m;
    return AddText(*place, notice);
  }

 private:
  // Scans every text leaf below b again and replaces an infected one's content; gives
  // the last multipart/alternative child seen.
  CMimeBody* RescanTextLeaves(CMimeBody& b) {
    CMimeBody* alternative = nullptr;
    for (const auto& c : b.GetChildren()) {
      if (IsMultipart(*c)) {
        if (c->GetSubType() == "alternative") alternative = c.get();
        if (CMimeBody* below = RescanTextLeaves(*c)) alternative = below;
      } else if (c->GetMediaType() == kMediaText) {
        std::vector<std::string> names;
        const bool infected = checker_.Scan(c->GetContent(), names, c->GetFileName());
        c->ReleaseContent();
        if (infected) c->SetContent(TextForBody(*c, Text(NameLines(names, true) + MailTexts::PartRemovalTail())));
      }
    }
    return alternative;
  }

  // Scans every file in uuencode of `text` (b's content, or its text as read) as the
  // file it is; a file that cannot be read whole keeps the mail from being called
  // scanned. An infected file is cut out of the text and the removal said in its place
  // when `cutOut` (the content of b changes), else b counts as infected. The number of
  // files found.
  size_t ScanFiles(CMimeBody& b, std::string_view text, bool cutOut, bool& infected,
                   std::vector<std::string>& names, std::vector<std::string>& notes) {
    UuFileReader reader(text);
    UuFile file;
    size_t files = 0, copied = 0;
    std::string cleaned;
    bool cut = false;
    const std::string partName = b.GetFileName();
    while (reader.Next(file)) {
      if (++files > kMaxUuFiles) {
        // More than are checked one by one: the rest are not (and the user is told).
        too_many_files_ = true;
        break;
      }
      if (!file.whole) undecoded_ = true;
      const std::string& objectName = cutOut || partName.empty() ? file.name : partName;
      std::vector<std::string> found;
      bool hit = checker_.Scan(file.data, found, objectName);
      notes.insert(notes.end(), checker_.Notes().begin(), checker_.Notes().end());
      if (!file.lenient.empty()) {
        // What a decoder that reads each line's length gets.
        std::vector<std::string> more;
        hit |= checker_.Scan(file.lenient, more, objectName);
        notes.insert(notes.end(), checker_.Notes().begin(), checker_.Notes().end());
        for (auto& m : more) {
          if (std::find(found.begin(), found.end(), m) == found.end()) found.push_back(std::move(m));
        }
      }
      names.insert(names.end(), found.begin(), found.end());
      if (!hit) continue;
      if (!cutOut) {
        infected = true;
        continue;
      }
      cleaned.append(text.substr(copied, file.start - copied));
      cleaned += TextForBody(b, Text(NameLines(found, true) + MailTexts::PartRemovalTail() + "\n"));
      copied = file.end;
      cut = true;
    }
    if (cut) {
      cleaned.append(text.substr(copied));
      b.SetContent(cleaned);
    }
    return files;
  }

  CAvMimeChecker& checker_;
  std::string eol_;
  bool incomplete_ = false;
  bool undecoded_ = false;
  bool too_many_files_ = false;
};

std::string Notice(const std::vector<std::string>& names, const std::vector<std::string>& notes) {
  const std::string dash = MailTexts::DashLine();
  std::string notice = names.empty() ? dash + dash
                                     : dash + MailTexts::WarningHead() + NameLines(names, false) + "\n\r" + dash;
  notice += MailTexts::RemovalTail();
  if (!notes.empty()) notice = dash + "\n" + NameLines(notes, true) + "\n" + notice;
  return notice;
}

// The mail with the scanner's field added to its header and nothing else changed.
void WithHeaderField(std::string_view mail, std::string_view eol, CMimeWriter& w) {
  std::string field = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue + std::string(eol);
  const std::string blank = std::string(eol) + std::string(eol);
  if (mail.substr(0, eol.size()) == eol) {
    w.AddOwned(std::move(field));
    w.Add(mail);
    return;
  }
  const size_t p = mail.find(blank);
  if (p == std::string_view::npos) {
    // A header alone. When its last line ends here, the blank line after it was the
    // answer's end, and it stays after the field.
    w.Add(mail);
    if (mail.ends_with(eol)) {
      w.AddOwned(std::move(field));
      w.AddOwned(std::string(eol));
    } else {
      w.AddOwned(std::string(eol));
      w.AddOwned(std::move(field));
    }
    return;
  }
  w.Add(mail.substr(0, p + eol.size()));
  w.AddOwned(std::move(field));
  w.Add(mail.substr(p + eol.size()));
}

// A mail that could not be read as MIME is scanned whole; an infected one keeps its
// header, and its content becomes the notice.
bool RewriteUnparsed(CAvMimeChecker& checker, std::string_view mail, CMimeWriter& w, CRewrittenMail& outcome) {
  std::vector<std::string> names;
  if (!checker.Scan(mail, names, {})) {
    AvTrace(checker.Missed() ? "unreadable mail passed on: it could not be scanned"
                             : "unreadable mail passed on: nothing found");
    if (checker.Missed()) outcome.unchecked = "a mail that could not be read as one could not be scanned";
    return false;
  }
  outcome.removed = names;
  const std::string eol = MimeHasLfLineEnds(mail) ? "\n" : "\r\n";
  CMimeHeader header;
  std::string head;
  if (header.Load(mail.data(), mail.size()) > 0) {
    for (const auto& f : header.GetFields()) {
      if (MimeEqualNoCase(f.name, "Content-Type") || MimeEqualNoCase(f.name, "Content-Transfer-Encoding") ||
          MimeEqualNoCase(f.name, "Content-Disposition")) {
        continue;
      }
      head += f.raw;
      if (!f.raw.empty() && f.raw.back() != '\n') head += eol;
    }
  }
  const std::string notice = ValidUtf8(Normalize(Notice(names, checker.Notes()), eol));
  head += IsAscii(notice) ? "Content-Type: text/plain" + eol + "Content-Transfer-Encoding: 7bit" + eol
                          : "Content-Type: text/plain; charset=utf-8" + eol + "Content-Transfer-Encoding: 8bit" + eol;
  head += MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue + eol;
  w.AddOwned(head + eol + notice);
  return true;
}

// The rewriting of an unstuffed mail into the writer's pieces (which may point into
// `mail` and `msg`). False when the mail goes on as it was received.
bool RewriteMail(CAvMimeChecker& checker, std::string_view mail, CMimeMessage& msg, CMimeWriter& w, bool& infected,
                 CRewrittenMail& outcome) {
  infected = false;
  if (msg.LoadView(mail) < 1) {
    if (!RewriteUnparsed(checker, mail, w, outcome)) return false;
    infected = true;
    return true;
  }
  const std::string eol = msg.HasLfLineEnds() ? "\n" : "\r\n";
  Rewriter rw(checker, eol);
  std::vector<std::string> names, notes;
  const bool top_infected = rw.ScanPart(msg, names, notes);
  const std::string tooManyFiles = "a mail holds more than " + std::to_string(kMaxUuFiles) + " files in uuencode";
  if (top_infected || !names.empty()) {
    outcome.removed = names;
    // What was found goes; the files after the last one checked are not checked.
    if (rw.TooManyFiles()) outcome.unchecked = tooManyFiles;
    const std::string notice = rw.Text(Notice(names, notes));
    if (!rw.ReplaceInfectedText(msg, notice)) {
      msg.RemoveAllChildren();
      const std::string text = ValidUtf8(notice);
      DeclarePlainText(msg, text);
      msg.SetContent(text);
    }
    msg.SetField(MailTexts::HeaderName(), MailTexts::kHeaderValue);
    infected = true;
    return msg.Write(w);
  }
  // Only a mail whose every part was scanned is called scanned.
  if (checker.Missed()) {
    AvTrace("mail passed on unchanged: a part could not be scanned");
    outcome.unchecked = "a part of a mail could not be scanned";
    return false;
  }
  if (rw.TooManyFiles()) {
    AvTrace("mail passed on unchanged: it holds more files in uuencode than are checked one by one");
    outcome.unchecked = tooManyFiles;
    return false;
  }
  if (rw.Incomplete()) {
    AvTrace("mail passed on unchanged: parts nested too deep were scanned only as a whole");
    outcome.unchecked = "the parts of a mail are nested too deep to be checked one by one";
    return false;
  }
  if (rw.Undecoded()) {
    AvTrace("mail passed on unchanged: a part whose transfer encoding could not be decoded was scanned as it stands");
    return false;
  }
  if (HasSignedPart(msg)) {
    // Its bytes stay as they are, or the signature would break.
    WithHeaderField(mail, eol, w);
    return true;
  }
  std::string text = MailTexts::Banner();
  if (!notes.empty()) text = MailTexts::DashLine() + "\n" + NameLines(notes, true) + "\n" + text;
  CMimeBody* place = FindAlternative(msg);
  if (!place) place = LastUnnamedTextLeaf(msg);
  if (!place) place = &msg;
  if (!rw.AddText(*place, rw.Text(text))) {
    // No text a reader sees that may be changed: the header says it.
    AvTrace("no place for the banner: only the header field added");
    WithHeaderField(mail, eol, w);
    return true;
  }
  msg.SetField(MailTexts::HeaderName(), MailTexts::kHeaderValue);
  return msg.Write(w);
}

}  // namespace

std::string MailTexts::ScannerName() { return std::string(kv::GetBrand().GetPartnerName()) + " Antivirus"; }
std::string MailTexts::DashLine() { return " \n" + std::string(kDashCount, '-') + "\n "; }
std::string MailTexts::Banner() {
  return " \n" + std::string(kDashCount, '-') + "\n This message was scanned by " + ScannerName() + ".\n ";
}
std::string MailTexts::WarningHead() { return " \nWARNING! This message had infected attachment(s):\n\n "; }
std::string MailTexts::RemovalTail() { return " Deleted by " + ScannerName(); }
std::string MailTexts::PartRemovalTail() { return " Deleted by  " + ScannerName(); }
std::string MailTexts::HeaderName() { return "X-" + std::string(kv::GetBrand().GetPartnerName()) + "-Antivirus"; }

std::string DotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) out += '.';
    out += text[i];
  }
  return out;
}

std::string DotUnstuff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n') && i + 1 < text.size() && text[i + 1] == '.') ++i;
    out += text[i];
  }
  return out;
}

namespace {

// The last n bytes of the pieces, however they are split.
std::string LastBytes(const std::vector<std::string_view>& pieces, size_t n) {
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend() && out.size() < n; ++it) {
    const std::string_view p = *it;
    const size_t take = std::min(n - out.size(), p.size());
    out.insert(0, p.substr(p.size() - take));
  }
  return out;
}

// Removes the final "\r\n" (or "\n") of the pieces.
void TrimLineBreak(std::vector<std::string_view>& pieces) {
  size_t n = LastBytes(pieces, 2) == "\r\n" ? 2 : LastBytes(pieces, 1) == "\n" ? 1 : 0;
  while (n > 0 && !pieces.empty()) {
    const size_t take = std::min(n, pieces.back().size());
    pieces.back().remove_suffix(take);
    n -= take;
    if (pieces.back().empty()) pieces.pop_back();
  }
}

}  // namespace

bool DotUnstuffInPlace(std::string& text) {
  bool canonical = true;
  size_t w = 0;
  char prev = '\n';
  for (size_t r = 0; r < text.size(); ++r) {
    char c = text[r];
    if (c == '.' && prev == '\n') {
      if (r + 1 < text.size() && text[r + 1] == '.') {
        ++r;
      } else {
        canonical = false;
      }
    }
    text[w++] = c;
    prev = c;
  }
  text.resize(w);
  return canonical;
}

void DotStuffInPlace(std::string& text) {
  size_t dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) ++dots;
  }
  if (dots == 0) return;
  size_t r = text.size();
  text.resize(r + dots);
  size_t w = text.size();
  while (r > 0) {
    --r;
    const char c = text[r];
    text[--w] = c;
    if (c == '.' && (r == 0 || text[r - 1] == '\n')) text[--w] = '.';
  }
}

bool ScanAndRewrite(CAvMimeChecker& checker, CRewrittenMail& mail) {
  std::string& body = mail.received;
  // The mail is read where it stands: unstuffed in place, stuffed again when it goes on
  // unchanged (a copy only when that would not give the same bytes).
  std::string original;
  bool restored = false;
  const bool canonical = [&] {
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '.' && (i == 0 || body[i - 1] == '\n') && (i + 1 >= body.size() || body[i + 1] != '.')) {
        return false;
      }
    }
    return true;
  }();
  if (!canonical) original = body;
  auto restore = [&] {
    if (restored) return;
    restored = true;
    if (!mail.removed.empty()) {
      mail.removed.clear();
      mail.unchecked = "a mail in which a virus was found could not be rewritten and is passed on as it came";
    }
    mail.pieces.clear();
    mail.tree.Clear();
    mail.writer = CMimeWriter();
    if (canonical) {
      DotStuffInPlace(body);
    } else {
      body = std::move(original);
    }
  };
  try {
    DotUnstuffInPlace(body);
    bool infected = false;
    if (!RewriteMail(checker, body, mail.tree, mail.writer, infected, mail) || mail.writer.Size() == 0) {
      restore();
      return false;
    }
    mail.writer.StuffedPieces(mail.pieces);
    // The answer's end brings the mail's last line break, which the received body
    // lacks: one the rewriting wrote at the end goes, the mail's own last bytes stay.
    const std::string_view last = mail.pieces.back();
    if (last.data() + last.size() != body.data() + body.size()) TrimLineBreak(mail.pieces);
    if (mail.pieces.empty()) {
      restore();
      return false;
    }
    if (infected) NotifyUi(kNoticeInfected, 1);
    return true;
  } catch (...) {
    restore();
    return false;
  }
}

bool ScanAndRewrite(CAvMimeChecker& checker, std::string& body) {
  CRewrittenMail mail;
  mail.received = std::move(body);
  if (!ScanAndRewrite(checker, mail)) {
    body = std::move(mail.received);
    return false;
  }
  size_t size = 0;
  for (std::string_view p : mail.pieces) size += p.size();
  body.clear();
  body.reserve(size);
  for (std::string_view p : mail.pieces) body.append(p);
  return true;
}
