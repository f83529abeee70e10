/*
 * Resolves routing inputs, falling back to the process-wide configuration, settings and ad rules
 * when no override is set, and derives accelerator availability, the effective mode and image
 * reduction from them.
 */
#include "filters/RouteEnvironment.h"

#include <arpa/inet.h>

#include "Manager/ConfigRecord.h"
#include "adrules/AdRules.h"
#include "http/ControlHeaders.h"

namespace {

bool IsAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 && a.s_addr != 0;
}

}  // namespace

const ConfigRecord& RouteEnvironment::Config() const { return config ? *config : ConfigRecord::Get(); }

const SettingsRecord& RouteEnvironment::Settings() const { return settings ? *settings : Config().settings; }

const AdRules& RouteEnvironment::Rules() const { return ad_rules ? *ad_rules : AdRules::Get(); }

bool RouteEnvironment::HasAcceleratorAddress() const {
  return IsAddress(Config().Proxy0) || IsAddress(Config().Proxy1);
}

bool RouteEnvironment::AcceleratorUsable() const {
  if (!HasAcceleratorAddress()) return false;
  // With an address set and no back-off callback, the accelerator counts as usable.
  return accelerator_usable ? accelerator_usable() : true;
}

int RouteEnvironment::EffectiveMode() const {
  if (ParentalOn()) return 1;
  return Settings().EnableAcceleration ? Config().HandleProxy : 0;
}

bool RouteEnvironment::ImagesReduced() const {
  const SettingsRecord& s = Settings();
  return (Config().Options & kOptionImages) && s.EnableAcceleration && s.ImageLoss != 0;
}
