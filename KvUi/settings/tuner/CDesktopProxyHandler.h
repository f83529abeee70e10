#pragma once
// The desktop's own proxy settings, for programs that take them from the session: an
// environment.d file (http_proxy, HTTP_PROXY, no_proxy) and GNOME's
// org.gnome.system.proxy. Applied only with bit 0x1 of "DesktopTargets". Values found
// before are recorded under "OldValues\Desktop", the ones written under
// "NewValues\Desktop"; a restore writes a value back only while it still holds what was
// written, and runs whenever such a record exists, whatever "DesktopTargets" says now.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KvUi/settings/tuner/CBrowserHandler.h"

namespace kv {

// One place of desktop settings, values as text.
class DesktopTarget {
 public:
  virtual ~DesktopTarget() = default;
  virtual bool Available() const = 0;
  // The value set by the user; nothing when the default applies.
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  virtual bool Set(const std::string& name, const std::string& value) = 0;
  virtual bool Reset(const std::string& name) = 0;
};

class CDesktopProxyHandler : public CBrowserHandler {
 public:
  CDesktopProxyHandler();
  bool Apply() override;
  bool Restore() override;
  bool ReadVersion() override;

  // $XDG_CONFIG_HOME/environment.d/60-<product id>-proxy.conf
  static std::filesystem::path EnvironmentFile();
  static std::string EnvironmentText(uint16_t port);
  // "localhost,127.0.0.0/8,::1" after the bypass hosts.
  static std::vector<std::string> BypassHosts();

 private:
  struct Item {
    DesktopTarget* target;
    std::string name;
    std::string value;
  };
  std::vector<Item> Items(uint16_t port);

  std::unique_ptr<DesktopTarget> env_;
  std::unique_ptr<DesktopTarget> gnome_;
  bool applies_ = false;  // "DesktopTargets" asks for it
};

}  // namespace kv
