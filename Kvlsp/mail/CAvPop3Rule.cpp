/*
 * Holds the POP3 rule's logic. Connect chooses, per connect, between passing on, announcing an
 * unscannable TLS session, or starting a CPop3Relay and pointing the program's socket at the
 * relay's listener. The relay hands each mail body to Rewrite, whose reports reach the user
 * through TellUser and the text helpers. TLS notices are kept per socket in tls_notices_ under
 * lock_ until CloseSocket drops them.
 */
#include "CAvPop3Rule.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstring>

#include "AvTrace.h"
#include "CAvChecker.h"
#include "CPop3Relay.h"
#include "MailNotices.h"
#include "MailRewrite.h"
#include "MailSettings.h"
#include "Kvlsp/preload/NameLookups.h"
#include "Kvlsp/provider/RuleServices.h"
#include "common/DisplayText.h"
#include "platform/ProductSettings.h"

namespace {

constexpr int kWouldBlock = 10035;

}  // namespace

bool CAvPop3Rule::Rewrite(std::string& body, std::vector<CPop3Channel::Piece>& pieces,
                          std::vector<CPop3Channel::MailReport>& reports) {
  CAvMimeChecker checker;
  auto mail = std::make_shared<CRewrittenMail>();
  // The body moves into a shared mail object, so the pieces can point into it.
  mail->received = std::move(body);
  const bool rewritten = ScanAndRewrite(checker, *mail);
  if (!mail->unchecked.empty()) reports.push_back({kv::MailNoticeKind::kNotChecked, mail->unchecked});
  if (!mail->removed.empty()) {
    std::string names;
    // Removed names are joined with ", ", for example "a.exe, b.doc".
    for (const auto& n : mail->removed) names += (names.empty() ? "" : ", ") + ShownName(n);
    reports.push_back({kv::MailNoticeKind::kVirusRemoved, names});
  }
  // When nothing was rewritten, the original text is moved back so that the caller sends it
  // unchanged, and pieces are left untouched.
  if (!rewritten) {
    body = std::move(mail->received);
    return false;
  }
  // The pieces keep the mail they point into until the last one is sent.
  for (std::string_view p : mail->pieces) pieces.push_back({mail, p});
  return true;
}

CAvPop3Rule::CAvPop3Rule() {
  SetPorts(PortList());
  SetTarget("", 1);
}

CAvPop3Rule::~CAvPop3Rule() = default;

std::string CAvPop3Rule::PortList() {
  // A pass-through port of 8110 gives "110;995;8110".
  return "110;" + std::to_string(kTlsPort) + ";" + std::to_string(kv::ProductSettings::Load().passThroughPort);
}

std::string CAvPop3Rule::ServerName(const sockaddr_in& server) {
  // Looked up once: the preload that keeps the names is there from the program's start.
  static const auto nameOf = reinterpret_cast<Kvws2HostNameOfFn>(::dlsym(RTLD_DEFAULT, kKvws2HostNameOfEntry));
  char name[kvws2::NameLookups::kMaxName + 1];
  // Only a result of 1 counts as a name found.
  if (nameOf != nullptr && nameOf(reinterpret_cast<const sockaddr*>(&server), sizeof server, name, sizeof name) == 1) {
    return kv::NeutralOutsideText(name);
  }
  // The empty initialiser makes a failed inet_ntop return an empty string.
  char address[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &server.sin_addr, address, sizeof address);
  return address;
}

std::string CAvPop3Rule::ShownName(const std::string& name) {
  return kv::ElideMiddle(kv::NeutralOutsideText(name), kMaxShownNameChars);
}

std::string CAvPop3Rule::NotCheckedText(const std::string& user, const std::string& server,
                                        const std::string& reason) {
  std::string text = "Mail";
  // A user "u" and server "srv" give "Mail for u from srv is not checked for viruses: …".
  if (!user.empty()) text += " for " + user;
  if (!server.empty()) text += " from " + server;
  return text + " is not checked for viruses: " + reason;
}

std::string CAvPop3Rule::NoticeText(const std::string& user, const std::string& server,
                                    const CPop3Channel::MailReport& report) {
  // Every kind other than kVirusRemoved, kOverTls included, uses the not-checked wording.
  if (report.kind != kv::MailNoticeKind::kVirusRemoved) return NotCheckedText(user, server, report.what);
  std::string text = "A virus was removed from a mail";
  if (!user.empty()) text += " for " + user;
  if (!server.empty()) text += " from " + server;
  return text + ": " + report.what;
}

void CAvPop3Rule::TellUser(const std::string& user, const std::string& server, const CPop3Channel::MailReport& report,
                           CMailProgress* progress) {
  const std::string text = NoticeText(user, server, report);
  AvTrace(text);
  // Queued first: the code that Say posts finds it there.
  (void)kv::MailNoticeQueue::Push(kv::MailNotice{report.kind, server, text});
  if (progress) progress->Say(text);
}

int CAvPop3Rule::CloseSocket(SOCKET s, int* lpErrno) {
  {
    std::lock_guard<std::mutex> l(lock_);
    // An unknown socket erases nothing.
    tls_notices_.erase(s);
  }
  return next->CloseSocket(s, lpErrno);
}

bool CAvPop3Rule::IsProxyProgram() { return kvlsp::SameProgram(kvlsp::ProgramFileName(), "KvClient"); }

int CAvPop3Rule::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                         QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  auto passOn = [&] { return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno); };
  // The name is checked before it is read. Non-IPv4 sockets, other socket types, the proxy itself
  // and a scanning-off state all pass unchanged.
  if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET ||
      !MatchesSocketType(s) || IsProxyProgram() || !IsMailScanningOn()) {
    return passOn();
  }
  sockaddr_in to{};
  std::memcpy(&to, name, sizeof to);
  // The TLS connect is passed on first; its result is returned whatever happens to the notice.
  if (ntohs(to.sin_port) == kTlsPort) {
    const int rc = passOn();
    auto notice = std::make_unique<CMailProgress>();
    TellUser({}, ServerName(to), {kv::MailNoticeKind::kOverTls, "the session uses TLS (port 995)"}, notice.get());
    std::lock_guard<std::mutex> l(lock_);
    tls_notices_[s] = std::move(notice);
    return rc;
  }
  auto relay = CPop3Relay::Start(to, ServerName(to), Rewrite, true);
  // If no relay starts, the program reaches the server directly and unscanned.
  if (!relay) return passOn();
  // A failed server connection becomes the program's connect error, and the relay is dropped.
  if (const int error = relay->WaitForServer(); error != 0) {
    relay->Abandon();
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  // The program's socket goes to the relay's listener through the layers below; a
  // loopback destination is never redirected.
  sockaddr_in listener = relay->ListenerAddress();
  const int rc = next->Connect(s, reinterpret_cast<const sockaddr*>(&listener), sizeof listener, lpCallerData,
                               lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // A pending non-blocking connect (kWouldBlock) counts as success. The socket's local address
  // then tells the relay which incoming connection is the program's; otherwise the relay is
  // abandoned.
  if ((rc == 0 || *lpErrno == kWouldBlock) &&
      ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    relay->ExpectProgram(local);
  } else {
    relay->Abandon();
  }
  return rc;
}
