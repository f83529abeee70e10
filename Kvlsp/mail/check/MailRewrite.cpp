#include "MailRewrite.h"

#include <vector>

#include "AvTrace.h"
#include "CAvChecker.h"
#include "CMimeBody.h"
#include "CMimeRegistry.h"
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
bool HasName(const CMimeBody& b) { return !b.GetParameter("name").empty(); }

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
  // is infected.
  bool ScanPart(CMimeBody& b, std::vector<std::string>& names, std::vector<std::string>& notes) {
    bool infected = false;
    if (!b.GetContent().empty()) {
      std::vector<std::string> found;
      infected = checker_.Scan(b.GetContent(), found, b.GetName());
      names.insert(names.end(), found.begin(), found.end());
      notes.insert(notes.end(), checker_.Notes().begin(), checker_.Notes().end());
    }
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
    std::string content(b.GetContent());
    if (b.GetSubType().rfind("htm", 0) == 0) {
      std::string html = "<p>" + HtmlEscape(t) + "</p>";
      ReplaceAll(html, HtmlEscape(Text(MailTexts::DashLine())), "<hr>");
      ReplaceAll(html, "\n", "\n</p><p>");
      size_t at = std::string::npos;
      for (const char* tag : {"</body>", "</BODY>", "</html>", "</HTML>"}) {
        if ((at = content.rfind(tag)) != std::string::npos) break;
      }
      content.insert(at == std::string::npos ? content.size() : at, html);
    } else {
      content += t;
    }
    b.SetContent(content);
    return true;
  }

  // The infected parts are gone; the notice goes where a reader sees it.
  bool ReplaceInfectedText(CMimeMessage& m, const std::string& notice) {
    if (!IsMultipart(m)) {
      std::vector<std::string> names;
      if (checker_.Scan(m.GetContent(), names, m.GetName())) {
        m.SetContent(Text(NameLines(names, true) + MailTexts::PartRemovalTail()));
        return true;
      }
      return AddText(m, notice);
    }
    std::vector<std::string> ignored;
    if (!m.GetContent().empty() && checker_.Scan(m.GetContent(), ignored, {})) m.SetContent(std::string_view());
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
        if (checker_.Scan(c->GetContent(), names, c->GetName())) {
          c->SetContent(Text(NameLines(names, true) + MailTexts::PartRemovalTail()));
        }
      }
    }
    return alternative;
  }

  CAvMimeChecker& checker_;
  std::string eol_;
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
std::string WithHeaderField(const std::string& mail, std::string_view eol) {
  const std::string field = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue + std::string(eol);
  const std::string blank = std::string(eol) + std::string(eol);
  if (mail.rfind(eol, 0) == 0) return field + mail;
  size_t p = mail.find(blank);
  if (p == std::string::npos) return mail + std::string(eol) + field;
  std::string out = mail;
  out.insert(p + eol.size(), field);
  return out;
}

// A mail that could not be read as MIME is scanned whole; an infected one keeps its
// header, and its content becomes the notice.
bool RewriteUnparsed(CAvMimeChecker& checker, const std::string& mail, bool wantHeader, std::string& written) {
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
  if (wantHeader) head += MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue + eol;
  written = head + eol + Normalize(Notice(names, checker.Notes()), eol);
  return true;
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

bool ScanAndRewrite(CAvMimeChecker& checker, std::string_view status, std::string_view statusText,
                    std::string& body, std::string& out, bool wantHeader) {
  const std::string mail = DotUnstuff(body);
  std::string written;
  bool infected = false;
  CMimeMessage msg;
  if (msg.Load(mail.data(), mail.size()) < 1) {
    if (!RewriteUnparsed(checker, mail, wantHeader, written)) return false;
    infected = true;
  } else {
    const std::string eol = msg.HasLfLineEnds() ? "\n" : "\r\n";
    Rewriter rw(checker, eol);
    std::vector<std::string> names, notes;
    const bool top_infected = rw.ScanPart(msg, names, notes);
    if (!top_infected && names.empty()) {
      if (checker.Missed()) {
        AvTrace("mail passed on unchanged: a part could not be scanned");
        return false;
      }
      if (HasSignedPart(msg)) {
        // Its bytes stay as they are, or the signature would break.
        if (!wantHeader) return false;
        written = WithHeaderField(mail, eol);
      } else {
        std::string text = MailTexts::Banner();
        if (!notes.empty()) text = MailTexts::DashLine() + "\n" + NameLines(notes, true) + "\n" + text;
        CMimeBody* place = FindAlternative(msg);
        if (!place) place = LastUnnamedTextLeaf(msg);
        if (!place) place = &msg;
        if (!rw.AddText(*place, rw.Text(text))) {
          AvTrace("mail passed on unchanged: no place for the banner");
          return false;
        }
        if (wantHeader) msg.SetField(MailTexts::HeaderName(), MailTexts::kHeaderValue);
        if (!msg.StoreTo(written)) return false;
      }
    } else {
      const std::string notice = rw.Text(Notice(names, notes));
      if (!rw.ReplaceInfectedText(msg, notice)) {
        msg.RemoveAllChildren();
        msg.SetField("Content-Type", "text/plain");
        msg.SetField("Content-Transfer-Encoding", "7bit");
        msg.SetContent(notice);
      }
      if (wantHeader) msg.SetField(MailTexts::HeaderName(), MailTexts::kHeaderValue);
      if (!msg.StoreTo(written)) return false;
      infected = true;
    }
  }
  if (written.empty()) return false;
  // The answer's end brings its own line break.
  if (written.size() >= 2 && written.compare(written.size() - 2, 2, "\r\n") == 0) {
    written.resize(written.size() - 2);
  } else if (!written.empty() && written.back() == '\n') {
    written.pop_back();
  }
  body = DotStuff(written);
  out.assign(status);
  if (!statusText.empty()) out += " " + std::string(statusText);
  out += "\r\n";
  if (!body.empty()) out += body + "\r\n.\r\n";
  if (infected) NotifyUi(kNoticeInfected, 1);
  return true;
}
