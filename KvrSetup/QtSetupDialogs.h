#pragma once
// The welcome and progress dialogs (Qt Widgets, main thread).
#include <QDialog>
#include <functional>
#include <string>

#include "KvrSetup/SetupStrategy.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QTextEdit;

namespace kv {

class SetupUi;

// Two pages: the country list (OK with "--Country--" gives message 125) and the
// licence with "I Accept" and "Decline". The list starts at `country` (the one kept
// by an earlier installation) when it is a country of the table.
class WelcomeDialog : public QDialog {
 public:
  WelcomeDialog(SetupUi& ui, const std::string& licence_text, const std::string& country = {});
  void CountryChosen();
  int Page() const;
  QComboBox* Countries() const;
  // The code of the chosen country; empty for "--Country--".
  std::string Country() const;
  QString LicenceText() const;

 private:
  SetupUi& ui_;
  QStackedWidget* pages_ = nullptr;
  QComboBox* countries_ = nullptr;
  QTextEdit* licence_ = nullptr;
};

// Runs the job once it is shown; closes with result 1 when the job calls Finish().
class ProgressDialog : public QDialog, public SetupProgress {
 public:
  ProgressDialog(size_t file_count, std::function<void(SetupProgress&)> job);
  void SetText(const std::string& text) override;
  void Step() override;
  void Finish() override;
  QProgressBar* Bar() const;
  QLabel* Text() const;

 private:
  void OnStart();
  std::function<void(SetupProgress&)> job_;
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

}  // namespace kv
