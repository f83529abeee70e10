#pragma once
// What setup hands the work to once the folder is chosen: a fresh install (CSetup) or
// an upgrade in place (CSetupUp). The strategies copy the files and start KvUi.
#include <string>
#include <vector>

namespace kv {

// What a running strategy tells the progress dialog (or nobody, without -i).
class SetupProgress {
 public:
  virtual ~SetupProgress() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void Step() = 0;
  // The run has finished (command 101): the dialog closes.
  virtual void Finish() = 0;
};

class CSetupStrategy {
 public:
  enum class Kind { kInstall, kUpgrade };
  virtual ~CSetupStrategy() = default;
  virtual Kind GetKind() const = 0;
  // Copies `files` from `source` to `target` and finishes the installation; true on
  // success. `progress` may be null.
  virtual bool Run(const std::string& target, const std::string& source, const std::vector<std::string>& files,
                   SetupProgress* progress, const std::string& installed) = 0;
};

}  // namespace kv
