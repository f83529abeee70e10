#pragma once
// Notices of the mail check to the user interface, and the progress of one POP3
// channel: its last progress text is the value "msg" of HKEY_CURRENT_USER
// "SOFTWARE\<product id>\<notice id>", and each report posts -840 (the first) or -842.
#include <cstdint>
#include <string>
#include <string_view>

// Notice codes of "KelvarionUiMagic".
inline constexpr int kNoticeProgressFirst = -840;
inline constexpr int kNoticeProgress = -842;
inline constexpr int kNoticeChannelEnd = -845;
inline constexpr int kNoticeInfected = -850;

// Posts "KelvarionUiMagic" to the window "Kelvarion helper class", or to every window
// when there is none. It never waits for the receiver.
void NotifyUi(int code, int64_t value);

class CMailProgress {
 public:
  // Reports when the bytes grew by this share of all received (byte mode), or the
  // percentage by this many points.
  static constexpr uint64_t kByteGrowthPercent = 51;
  static constexpr uint64_t kPercentStep = 6;
  static constexpr size_t kMaxTextBytes = 2047;

  CMailProgress();
  // The channel's end: posts -845 and deletes the channel's key.
  ~CMailProgress();
  CMailProgress(const CMailProgress&) = delete;
  CMailProgress& operator=(const CMailProgress&) = delete;

  // Unique among the live channels of all processes: the process id in the high half,
  // a per-process count in the low half.
  uint64_t NoticeId() const { return id_; }
  std::string KeyPath() const;

  // A new message in byte mode starts from 0.
  void ResetBytes();
  // After a chunk of a RETR answer. True when it reported.
  bool Update(uint32_t message, size_t listCount, uint64_t received, uint64_t total, bool byteMode,
              std::string_view user, std::string_view server);
  // Something the user should know of the channel's session, in place of its progress.
  void Say(std::string_view text) { Report(std::string(text.substr(0, kMaxTextBytes))); }

 private:
  void Report(const std::string& text);

  uint64_t id_;
  bool started_ = false;
  uint64_t last_bytes_ = 0;
  uint64_t last_percent_ = 0;
};
