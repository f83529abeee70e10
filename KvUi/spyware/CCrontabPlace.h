#pragma once
// The "@reboot" lines of the user's crontab: their commands start with the machine.
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

class CCrontabPlace : public CAutoStartPlace {
 public:
  static constexpr size_t kMaxCrontabBytes = 256 * 1024;

  void Scan(CScanContext& context) override;
  // The commands of the "@reboot" lines, in file order.
  static std::vector<std::string> RebootCommands(std::string_view crontab);
};

}  // namespace kv
