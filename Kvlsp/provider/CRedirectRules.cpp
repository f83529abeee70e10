/*
 * Gives the small rules their fixed behaviour. The local-net rule lets listed address ranges go
 * direct unless the online-service rule would take the connection, and that rule in turn yields to
 * the parental-control rule. Each rule yields by finding the other in the shared bag by serial and
 * asking its Matches while a guard is set. The FTP rule labels its preamble with the program name.
 */
#include "CRedirectRules.h"

namespace kvlsp {

CLocalNetConnectRule::CLocalNetConnectRule() {
  SetDirect();
  addresses_.Add({0x7F000001, 0xFFFFFFFF});
  addresses_.Add({0xC0A80000, 0xFFFF0000});
  addresses_.Add({0x0A000000, 0xFFFFFF00});
}

bool CLocalNetConnectRule::Matches(std::string_view name, const CSockAddr& to) {
  // Returning false when rule 109 matches leaves the connection to that rule. Its guard is set for
  // the call, so its own deferral to rule 107 is skipped and the two rules do not ask each other
  // in a loop.
  if (bag != nullptr && !GuardSet()) {
    auto* aol = dynamic_cast<CRedirectRule*>(bag->FindBySerial(CAOLRedirectRule::kSerial));
    if (aol != nullptr) {
      aol->SetGuard(true);
      const bool taken = aol->Matches(name, to);
      aol->SetGuard(false);
      if (taken) return false;
    }
  }
  // IPv6 destinations are not in the IPv4 mask list, so only loopback and link-local ones go
  // direct.
  if (!to.IsV4()) return IsLoopback(to) || IN6_IS_ADDR_LINKLOCAL(&to.Address6());
  return addresses_.Contains(to.Address());
}

CAOLRedirectRule::CAOLRedirectRule() {
  SetRedirect();
  preambleMode = 2;
  firstSendMode = 2;
}

bool CAOLRedirectRule::Matches(std::string_view name, const CSockAddr& to) {
  // The parental-control rule (107) comes first when it is in the bag.
  if (bag != nullptr && !GuardSet()) {
    if (auto* pc = bag->FindBySerial(107)) {
      SetGuard(true);
      const bool taken = pc->Matches(name, to);
      SetGuard(false);
      if (taken) return false;
    }
  }
  // Only the named client program connecting to kPort matches, and only while the rule's event
  // exists.
  if (!SameProgram(name, "waol.exe") || PortOf(to) != kPort) return false;
  return IsActive();
}

CSimpleFtpRule::CSimpleFtpRule() {
  SetRedirect();
  preambleMode = 1;
  firstSendMode = 1;
}

bool CSimpleFtpRule::BuildPreamble(const CSockAddr& to, std::string* out) const {
  // Without a program file name no preamble is built, and the caller gets false.
  const std::string program = ProgramFileName();
  if (program.empty()) return false;
  *out = PreambleText(to, PreambleProgramName(program) + "/FTP");
  return true;
}

}  // namespace kvlsp
