#pragma once
// The mail rule of the redirector's table: mail programs' connections to the mail
// ports enabled under "\Adv" go to the proxy's pass-through port while the proxy
// relays mail ("Kv6199" signalled). It steps back (the connection goes direct) when
// another product's mail scanner for that port is running, unless the port's value
// forces it; the scanner's own connections always go to the proxy.
#include <map>
#include <string>
#include <vector>

#include "CRedirectRule.h"
#include "CRegPortsList.h"
#include "Kvlsp/support/SystemInfo.h"

namespace kvlsp {

class CAVORule : public CRedirectRule {
 public:
  static constexpr uint32_t kSerial = 102;
  static const char* const kMailPrograms;
  static constexpr const char* kRelayEventName = "Kv6199";

  CAVORule();
  explicit CAVORule(std::string advKeyPath);

  // "Kv6199" exists and is signalled.
  bool IsActive() const override;
  bool MatchesPort(uint16_t port) const override { return ports_.Find(port); }
  bool MatchesProgram(std::string_view name) const override;
  bool ShouldRedirect(std::string_view name, const CSockAddr& to) const override;
  uint32_t Decide(std::string_view name, const CSockAddr& to) override;

  // The scanner programs of a port (none for most ports).
  const std::vector<std::string>* ScannersOf(uint16_t port) const;
  // Where the running programs' file names come from (the process list by default).
  std::vector<std::string> (*listPrograms)() = &RunningPrograms;
  CRegPortsList& Ports() { return ports_; }

 private:
  void Build();

  std::map<uint16_t, std::vector<std::string>> scanners_;
  mutable CRegPortsList ports_;
};

}  // namespace kvlsp
