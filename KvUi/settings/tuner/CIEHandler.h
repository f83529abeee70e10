#pragma once
// Internet Explorer: its proxy settings, connection blobs and a few settings of its own,
// per hive, recorded so that a restore puts them back.
#include <cstdint>
#include <string>

#include "KvUi/settings/tuner/CBrowserHandler.h"
#include "KvUi/settings/tuner/TunerSystem.h"

namespace kv {

inline constexpr const char* kInternetSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kConnectionsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr const char* kIEMainKey = "Software\\Microsoft\\Internet Explorer\\Main";

class CIEHandler : public CBrowserHandler {
 public:
  // Reads the version (HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Internet Explorer"
  // "Version"); the handler is present when it could be read. The hive is the one of
  // the tuner's user.
  CIEHandler();

  bool Apply() override;
  bool Restore() override;
  int Version() const { return version_; }
  void SetFtp(bool on) { ftp_ = on; }

  // Internet Explorer older than 6: true. Otherwise, when the hive's "RemoteAccess"
  // "InternetProfile" is "MSN Explorer", the blob under that name must be in place: true
  // when it was already or has been written, false when the write failed.
  bool IsProxyInPlace();
  // Rewrites the recorded connection blobs with or without the FTP proxy part.
  bool ApplyConnections();
  // Puts the recorded connection blobs back and drops their records.
  void RestoreConnectionSettings();
  // "Play_Animations" = "no" and the script-error settings, recorded under "IE".
  bool ApplyPlayAnimationsOff();
  bool ApplyScriptErrorSettings();

 private:
  bool CreateRecords();
  bool ApplyInternetSettings();
  void RestoreHive(const TunerHive& hive);

  TunerHive hive_;
  int version_ = 0;
  bool ftp_ = false;
  bool nt_ = true;
};

}  // namespace kv
