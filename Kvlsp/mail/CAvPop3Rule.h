#pragma once
// The POP3 rule of the mail layer: stream sockets to the mail port 110 or the proxy's
// pass-through port, of any program but the proxy itself. While mail scanning is on, a
// connect it takes is handed to a relay (CPop3Relay) that scans what the server sends;
// everything else about the socket passes on unchanged.
#include <string>

#include "Kvlsp/provider/CReqRule.h"

class CAvPop3Rule : public kvlsp::CReqRule {
 public:
  CAvPop3Rule();

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;

  // "110;<pass-through port>".
  static std::string PortList();
  // The proxy's own program is never watched.
  static bool IsProxyProgram();
};
