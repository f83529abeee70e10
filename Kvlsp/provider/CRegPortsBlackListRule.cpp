/*
 * Lets the black-listed program's connections go direct while the registry's black-list subkey
 * exists, reading the port list again at each check.
 */
#include "CRegPortsBlackListRule.h"

namespace kvlsp {

CRegPortsBlackListRule::CRegPortsBlackListRule() { SetDirect(); }

CRegPortsBlackListRule::CRegPortsBlackListRule(std::string advKeyPath) : ports_(std::move(advKeyPath)) {
  SetDirect();
}

bool CRegPortsBlackListRule::Matches(std::string_view name, const CSockAddr& to) {
  // The program first: other programs' connects never read the registry.
  if (!MatchesProgram(name)) return false;
  ports_.Reload();
  if (!ports_.IsBlackListOn()) return false;
  // The base checks follow: the active event, loopback, the own subnet and the port.
  return CRedirectRule::Matches(name, to);
}

uint32_t CRegPortsBlackListRule::Decide(std::string_view name, const CSockAddr& to) {
  ports_.Reload();
  if (!ports_.IsBlackListOn() || IsLoopback(to) || IsOnLocalSubnet(to, localNetMask)) return kUndecided;
  // In black-list mode Reload stores every port with force false, so Contains(port, false) finds
  // any listed port.
  if (MatchesProgram(name) || ports_.Contains(to.Port(), false)) return kDirect;
  return kUndecided;
}

}  // namespace kvlsp
