#include "pool/UpstreamSettings.h"

UpstreamSettings UpstreamSettings::FromConfig() {
  // The configuration record does not carry these keys yet: the defaults stand.
  return UpstreamSettings{};
}
