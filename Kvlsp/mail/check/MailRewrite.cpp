#include "MailRewrite.h"

#include <algorithm>
#include <vector>

#include "AvTrace.h"
#include "CAvChecker.h"
#include "CMimeBody.h"
#include "CMimeRegistry.h"
#include "CMimeWriter.h"
#include "MailNotices.h"
#include "common/Brand.h"

namespace {

constexpr size_t kDashCount = 57;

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
      std::vector<std::string> found;
      infected = checker_.Scan(b.GetContent(), found, b.GetFileName());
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
      part->SetField("Content-Transfer-Encoding", "7bit");
      part->SetField("Content-Disposition", "inline");
      part->SetContent(t);
      return true;
    }
    if (b.GetMediaType() != kMediaText) return false;
    if (b.GetSubType().rfind("htm", 0) == 0) {
      std::string html = "<p>" + HtmlEscape(t) + "</p>";
      ReplaceAll(html, HtmlEscape(Text(MailTexts::DashLine())), "<hr>");
      ReplaceAll(html, "\n", "\n</p><p>");
      const std::string_view content = b.GetContent();
      size_t at = std::string::npos;
      for (const char* tag : {"</body>", "</BODY>", "</html>", "</HTML>"}) {
        if ((at = content.rfind(tag)) != std::string::npos) break;
      }
      b.InsertContent(at == std::string::npos ? content.size() : at, html);
    } else {
      b.InsertContent(SIZE_MAX, t);
    }
    return true;
  }

  // Some part was scanned only as a whole (not taken apart).
  bool Incomplete() const { return incomplete_; }
  // Some part's content could not be decoded whole (it was scanned as it stands too).
  bool Undecoded() const { return undecoded_; }

  // The infected parts are gone; the notice goes where a reader sees it.
  bool ReplaceInfectedText(CMimeMessage& m, const std::string& notice) {
    if (!IsMultipart(m)) {
      std::vector<std::string> names;
      const bool infected = checker_.Scan(m.GetContent(), names, m.GetFileName());
      m.ReleaseContent();
      if (infected) {
        m.SetContent(Text(NameLines(names, true) + MailTexts::PartRemovalTail()));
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
        if (infected) c->SetContent(Text(NameLines(names, true) + MailTexts::PartRemovalTail()));
      }
    }
    return alternative;
  }

  CAvMimeChecker& checker_;
  std::string eol_;
  bool incomplete_ = false;
  bool undecoded_ = false;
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
bool RewriteUnparsed(CAvMimeChecker& checker, std::string_view mail, CMimeWriter& w) {
  std::vector<std::string> names;
  if (!checker.Scan(mail, names, {})) {
    AvTrace(checker.Missed() ? "unreadable mail passed on: it could not be scanned"
                             : "unreadable mail passed on: nothing found");
    return false;
  }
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
  head += "Content-Type: text/plain" + eol + "Content-Transfer-Encoding: 7bit" + eol;
  head += MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue + eol;
  w.AddOwned(head + eol + Normalize(Notice(names, checker.Notes()), eol));
  return true;
}

// The rewriting of an unstuffed mail into the writer's pieces (which may point into
// `mail` and `msg`). False when the mail goes on as it was received.
bool RewriteMail(CAvMimeChecker& checker, std::string_view mail, CMimeMessage& msg, CMimeWriter& w, bool& infected) {
  infected = false;
  if (msg.LoadView(mail) < 1) {
    if (!RewriteUnparsed(checker, mail, w)) return false;
    infected = true;
    return true;
  }
  const std::string eol = msg.HasLfLineEnds() ? "\n" : "\r\n";
  Rewriter rw(checker, eol);
  std::vector<std::string> names, notes;
  const bool top_infected = rw.ScanPart(msg, names, notes);
  if (top_infected || !names.empty()) {
    const std::string notice = rw.Text(Notice(names, notes));
    if (!rw.ReplaceInfectedText(msg, notice)) {
      msg.RemoveAllChildren();
      msg.SetField("Content-Type", "text/plain");
      msg.SetField("Content-Transfer-Encoding", "7bit");
      msg.SetContent(notice);
    }
    msg.SetField(MailTexts::HeaderName(), MailTexts::kHeaderValue);
    infected = true;
    return msg.Write(w);
  }
  // Only a mail whose every part was scanned is called scanned.
  if (checker.Missed()) {
    AvTrace("mail passed on unchanged: a part could not be scanned");
    return false;
  }
  if (rw.Incomplete()) {
    AvTrace("mail passed on unchanged: parts nested too deep were scanned only as a whole");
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
    if (!RewriteMail(checker, body, mail.tree, mail.writer, infected) || mail.writer.Size() == 0) {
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
