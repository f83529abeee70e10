#pragma once
// One browser the tuner points at the proxy. A failing step appends its code ("#113")
// to the handler's message text.
#include <string>

namespace kv {

class CBrowserHandler {
 public:
  static constexpr size_t kMaxMessageChars = 4999;

  virtual ~CBrowserHandler() = default;
  virtual bool Apply() = 0;
  virtual bool Restore() = 0;
  virtual bool IsPresent() const { return present_; }
  virtual bool ReadVersion() { return present_; }

  const std::string& Messages() const { return messages_; }
  const std::string& VersionCaption() const { return caption_; }
  void AddCode(const char* code) {
    if (messages_.size() + std::string(code).size() + 1 > kMaxMessageChars) return;
    if (!messages_.empty()) messages_ += ' ';
    messages_ += code;
    ++messageCount_;
  }
  int MessageCount() const { return messageCount_; }

 protected:
  bool present_ = false;
  int messageCount_ = 0;
  bool scrambled_ = false;
  std::string messages_;
  std::string rawVersion_;
  std::string caption_ = "undefined";
};

}  // namespace kv
