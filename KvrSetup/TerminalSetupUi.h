#pragma once
// Setup on a terminal without a display (ssh, a text console): message boxes and the
// replace question are asked there (TerminalPromptService), the welcome dialog becomes
// a country code and the agreements to accept, the folder browser a folder to type, and
// the progress its texts on stdout. The end of input answers like Cancel.
#include <memory>

#include "KvUi/shell/TerminalPromptService.h"
#include "KvrSetup/SetupUi.h"

namespace kv {

class TerminalSetupUi : public SetupUi {
 public:
  // Reads from `in_fd`, writes to `out` (standard input and error by default).
  explicit TerminalSetupUi(int in_fd = 0, std::FILE* out = stderr) : terminal_(in_fd, out) {}

  PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override;
  bool ShowWelcome(const std::string& licence_text, std::string& country) override;
  std::optional<std::string> BrowseFolder(const std::string& start) override;
  void RunWithProgress(size_t file_count, const std::function<void(SetupProgress&)>& job) override;
  bool InputEnded() const override { return terminal_.InputEnded(); }

 private:
  TerminalPromptService terminal_;
};

}  // namespace kv
