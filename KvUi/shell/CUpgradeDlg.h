#pragma once
// The upgrade offer (dialog 176): "Yes" downloads the new version, "No, remind me in"
// with a delay from the list puts the offer off; a progress bar follows the download.
#include <QDialog>

#include <cstdint>
#include <functional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kv {

class CUpgradeDlg : public QDialog {
 public:
  static constexpr int kTemplateId = 176;
  struct Callbacks {
    std::function<void()> start_download;        // command 32874
    std::function<void(int choice)> remind;      // command 32872, the list's entry
    std::function<void()> run_update;            // command 32875
  };

  explicit CUpgradeDlg(Callbacks callbacks, QWidget* parent = nullptr);
  ~CUpgradeDlg() override;

  // Opening: progress 0, the first entry chosen, centred and in front.
  void Open();
  void SetProgress(int percent);
  // The download ended well: "Yes" now closes the dialog and starts the update.
  void SetDownloadFinished(bool finished) { finished_ = finished; }
  // Button 1.
  void OnYes();
  // Button 2, and closing the window.
  void OnNo();

  // Days of a reminder choice: 1, 2, 3, 7, 14, 30, 91; any other entry 1.
  static int ReminderDays(int choice);

  QPushButton* yes_button() const { return yes_; }
  QPushButton* no_button() const { return no_; }
  QComboBox* combo() const { return combo_; }
  QProgressBar* progress() const { return progress_; }
  QLabel* text() const { return text_; }

 protected:
  void reject() override;

 private:
  Callbacks callbacks_;
  QLabel* text_;
  QPushButton* yes_;
  QPushButton* no_;
  QComboBox* combo_;
  QProgressBar* progress_;
  bool finished_ = false;
  bool downloading_ = false;
  bool closed_ = false;
};

}  // namespace kv
