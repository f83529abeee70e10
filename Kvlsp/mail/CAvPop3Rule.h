#pragma once
// The POP3 rule of the mail layer: stream sockets to the mail port 110 or the proxy's
// pass-through port, of any program but the proxy itself. While mail scanning is on, a
// connect it takes is handed to a relay (CPop3Relay) that scans what the server sends;
// everything else about the socket passes on unchanged. A connection to the POP3 port
// over TLS (995) cannot be scanned: it passes, and the user is told so once.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CPop3Channel.h"
#include "Kvlsp/provider/CReqRule.h"

class CMailProgress;

class CAvPop3Rule : public kvlsp::CReqRule {
 public:
  static constexpr uint16_t kTlsPort = 995;

  CAvPop3Rule();
  ~CAvPop3Rule() override;

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int CloseSocket(SOCKET s, int* lpErrno) override;

  // "110;995;<pass-through port>".
  static std::string PortList();
  // The channel's rewriter: the mail scanned and rewritten (ScanAndRewrite), its pieces
  // kept alive by the rewritten mail; a virus removed or a mail left unchecked reported.
  static bool Rewrite(std::string& body, std::vector<CPop3Channel::Piece>& pieces,
                      std::vector<CPop3Channel::MailReport>& reports);
  // What the user is told of mail that is not checked (reason: why).
  static std::string NotCheckedText(const std::string& user, const std::string& server, const std::string& reason);
  // What the user is told of a report on a session of `user` with `server`.
  static std::string NoticeText(const std::string& user, const std::string& server,
                                const CPop3Channel::MailReport& report);
  // Tells the user: the notice goes to the trace, to the user's queue of mail notices
  // (common/MailNoticeQueue.h), and, with a channel's progress, to its text and its code.
  static void TellUser(const std::string& user, const std::string& server, const CPop3Channel::MailReport& report,
                       CMailProgress* progress);
  // The proxy's own program is never watched.
  static bool IsProxyProgram();

 private:
  // The notice of each TLS connection, kept (with its text) until the socket closes.
  std::mutex lock_;
  std::map<SOCKET, std::unique_ptr<CMailProgress>> tls_notices_;
};
