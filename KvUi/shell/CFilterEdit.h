#pragma once
// An edit that takes only the characters of its mode: digits (1), letters (2), anything
// else (4) and the characters "!.,_-$@*~^/\<>" (8); control characters always pass. A
// refused character, and an up or down step beyond 0..32767, is reported to the parent
// (code 0x8000) and beeps unless the parent answers -1.
#include <QLineEdit>

#include <functional>

namespace kv {

class CFilterEdit : public QLineEdit {
 public:
  enum Class : unsigned { kDigits = 1, kLetters = 2, kOther = 4, kPunctuation = 8 };
  static constexpr int kRefusedCode = 0x8000;
  static constexpr int kMaxNumber = 32767;

  // `report(code)` is the parent's answer; -1 keeps the control quiet.
  CFilterEdit(unsigned mode, std::function<int(int code)> report, QWidget* parent = nullptr);

  static unsigned ClassOf(char32_t c);
  bool Accepts(char32_t c) const;
  // Adds `delta` to the number in the control (up/down); refused outside 0..32767.
  void Step(int delta);
  // Beeps made, for tests.
  int beeps() const { return beeps_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Refuse();

  unsigned mode_;
  std::function<int(int)> report_;
  int beeps_ = 0;
};

}  // namespace kv
