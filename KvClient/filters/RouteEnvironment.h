#pragma once
// What the routing and completion filters take from the rest of the proxy: the
// configuration record, the user's settings, the dial-up connection's name, the
// accelerator's back-off state and the advertisement rules.
#include <cstdint>
#include <functional>
#include <string>

#include "kvrclnt/include/kvrclnt.h"

struct ConfigRecord;
class AdRules;
class Transaction;

struct RouteEnvironment {
  // Null members take the process's own (ConfigRecord::Get(), its settings record,
  // AdRules::Get()).
  const ConfigRecord* config = nullptr;
  const SettingsRecord* settings = nullptr;
  const AdRules* ad_rules = nullptr;
  // The name of the dial-up connection ("" when none is known).
  std::function<std::string()> connection_name;
  // The accelerator server may be tried now (its back-off allows it); empty: it may
  // whenever its address is set.
  std::function<bool()> accelerator_usable;
  // This proxy's own listening port (requests naming it are for the proxy itself).
  uint16_t proxy_port = 6198;
  // Gives a request that goes to the accelerator server its reference page, when it
  // may have one (the generator's URL map and the URL cache); empty: none.
  std::function<void(Transaction&)> make_reference;

  const ConfigRecord& Config() const;
  const SettingsRecord& Settings() const;
  const AdRules& Rules() const;
  std::string ConnectionName() const { return connection_name ? connection_name() : std::string(); }
  void MakeReference(Transaction& transaction) const {
    if (make_reference) make_reference(transaction);
  }
  // An accelerator address is configured.
  bool HasAcceleratorAddress() const;
  bool AcceleratorUsable() const;
  // Parental control is on (the settings record's ParentalControlActive).
  bool ParentalOn() const { return Settings().ParentalControlActive >= 1; }
  // The effective mode: 1 with parental control on, else HandleProxy while
  // acceleration is on, else 0.
  int EffectiveMode() const;
  // Images are reduced: option bit 2, acceleration on and ImageLoss not 0.
  bool ImagesReduced() const;
};
