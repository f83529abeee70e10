#pragma once
// The POP3 rule of the mail layer: stream sockets to the mail port 110 or the proxy's
// pass-through port, of any program but the proxy itself. While mail scanning is on, a
// connect it takes is handed to a relay (CPop3Relay) that scans what the server sends;
// everything else about the socket passes on unchanged. A connection to the POP3 port
// over TLS (995) cannot be scanned: it passes, and the user is told so once.
#include <netinet/in.h>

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
  // A file name in a notice is cut to this many characters (its end kept).
  static constexpr size_t kMaxShownNameChars = 100;

  CAvPop3Rule();
  ~CAvPop3Rule() override;

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int CloseSocket(SOCKET s, int* lpErrno) override;

  // The server as the program named it: the host name it looked up that address by
  // (kept by the preload), else the address it connected to. Never the reverse lookup of
  // the address, which whoever owns the address chooses.
  static std::string ServerName(const sockaddr_in& server);
  // A file name as a notice shows it: control and direction characters neutralised, a
  // long one cut in its middle.
  static std::string ShownName(const std::string& name);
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
