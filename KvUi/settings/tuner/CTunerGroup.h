#pragma once
// The handlers of one apply or restore, and the TCP/IP step of the Windows in use.
#include <array>
#include <memory>
#include <string>

#include "KvUi/settings/tuner/CBrowserHandler.h"
#include "KvUi/settings/tuner/CIEHandler.h"

namespace kv {

inline constexpr const char* kMstcpKey = "SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP";
inline constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

class CTunerGroup {
 public:
  static constexpr size_t kSlots = 10;

  // Reads the versions, clears the key table and fills the handler slots: Netscape 4,
  // Netscape 6/7 and Mozilla, Internet Explorer, then Firefox and the desktop's proxy
  // settings (present only with the desktop targets' browser bit).
  CTunerGroup();
  virtual ~CTunerGroup();

  // The TCP/IP step of the Windows in use: 257 or 1 when the 9x step changed the value,
  // 1 when there was nothing to do, 0 on failure.
  virtual int ApplyOwn();
  virtual int RestoreOwn();
  // Applies every present handler; one that fails is restored at once. False when any failed.
  virtual bool ApplyHandlers();
  virtual bool RestoreHandlers();

  int OsClass() const { return osClass_; }
  // "Additional info ..." for every handler with step codes.
  std::string Report() const;
  CIEHandler* IE() { return ie_; }

 private:
  int Apply9xTcp();
  int Restore9xTcp();
  int ApplyNtTcp();
  int RestoreNtTcp();

  std::array<std::unique_ptr<CBrowserHandler>, kSlots> slots_;
  CIEHandler* ie_ = nullptr;
  int osClass_ = 0;
};

}  // namespace kv
