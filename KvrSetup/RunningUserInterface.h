#pragma once
// The desktop user's user interface and proxy as they ran before setup stopped them,
// and the session they ran in. Setup hands the session to its jobs, so that the user
// interface they start comes back where it was, and starts it again itself when a run
// leaves none running (a failed upgrade, a job that could not start it).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kv {

struct SetupSession;

class RunningUserInterface {
 public:
  // The product's KvUi and KvClient of user `uid` that run from one of `folders`.
  static RunningUserInterface Find(uid_t uid, const std::vector<std::string>& folders);
  // True when a KvUi of user `uid` runs now from one of `folders`.
  static bool UiRunsNow(uid_t uid, const std::vector<std::string>& folders);

  // Either program ran.
  bool Ran() const { return ui_ran_ || proxy_ran_; }
  // DISPLAY and the like of the running KvUi (common/DesktopUser.h).
  const std::map<std::string, std::string>& Session() const { return session_; }

  // Starts `program` as the user (`session.DesktopUser`, else the caller) in the session
  // it ran in. False, with the reason on stderr, when it cannot be started.
  bool StartAgain(const SetupSession& session, const std::string& program) const;

 private:
  bool ui_ran_ = false;
  bool proxy_ran_ = false;
  std::map<std::string, std::string> session_;
};

}  // namespace kv
