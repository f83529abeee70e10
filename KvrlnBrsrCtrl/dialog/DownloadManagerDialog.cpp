/*
 * Builds and runs the download-manager dialog with Qt Widgets and exposes it through a C entry
 * point. The C function copies six nullable strings into a DownloadOffer, runs the dialog on the
 * QApplication's thread, and copies back the id of the button that closed it. Rows come from
 * kRows, each a pointer to a DownloadOffer member with a plain and a media label, and empty values
 * get no row. Each button writes its id into a local result and accepts the dialog; any other
 * close is a rejection that leaves "cancel".
 */
#include "KvrlnBrsrCtrl/dialog/DownloadManagerDialog.h"

#include <QApplication>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace kv::addin {
namespace {

struct Row {
  const char* id;
  const char* label;
  const char* mediaLabel;
  // A pointer to a member, read as offer.*row.field.
  std::string DownloadOffer::*field;
};
// The pages' ids with their labels ("title" is the dialog's own heading).
constexpr Row kRows[] = {
    {"ftitle", "Title:", "Title:", &DownloadOffer::ftitle},
    {"author", "Author:", "Author:", &DownloadOffer::author},
    {"copyright", "Copyright:", "Copyright ", &DownloadOffer::copyright},
    {"value", "", "Description: ", &DownloadOffer::value},
    {"file", "File:", "File:", &DownloadOffer::file},
};
// Pairs of object name and button text; the first pair becomes the default button.
constexpr const char* kButtons[][2] = {
    {"continue", "Continue"}, {"now", "Download now"}, {"later", "Download later"}, {"cancel", "Cancel"}};

QLabel* PlainLabel(const std::string& text, const char* id, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // the values come from web pages
  label->setText(QString::fromStdString(text));
  label->setWordWrap(true);
  // The object name lets a value cell be found by its id; label cells pass nullptr and get no
  // name.
  if (id) label->setObjectName(QString::fromLatin1(id));
  return label;
}

}  // namespace

std::string RunDownloadManagerDialogQt(const DownloadOffer& offer) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // Widgets may only be made on the GUI thread, so any other caller gets "cancel" without a
  // dialog.
  if (!app || QThread::currentThread() != app->thread()) return "cancel";

  QDialog dialog;
  dialog.setObjectName(QStringLiteral("DownloadManagerDialog"));
  dialog.setWindowTitle(QString::fromStdString(offer.title));
  auto* layout = new QVBoxLayout(&dialog);
  if (!offer.title.empty()) layout->addWidget(PlainLabel(offer.title, "title", &dialog));
  // The media page: its own wording around the item's rows.
  const bool media = offer.page == "IDR_HTML3";
  // The media wording is chosen by an exact match of the page id.
  if (media) layout->addWidget(PlainLabel("You are downloading the file:", "intro", &dialog));
  auto* form = new QFormLayout;
  for (const Row& row : kRows) {
    const std::string& text = offer.*row.field;
    if (text.empty()) continue;
    const char* label = media ? row.mediaLabel : row.label;
    // With the plain labels, the "value" row has an empty label.
    form->addRow(PlainLabel(label, nullptr, &dialog), PlainLabel(text, row.id, &dialog));
  }
  layout->addLayout(form);
  if (media) layout->addWidget(PlainLabel("Would you like to open file or save it to your computer?", "question", &dialog));
  auto* buttons = new QHBoxLayout;
  std::string result = "cancel";
  QPushButton* first = nullptr;
  for (const auto& b : kButtons) {
    auto* button = new QPushButton(QString::fromLatin1(b[1]), &dialog);
    button->setObjectName(QString::fromLatin1(b[0]));
    // autoDefault is off so that moving focus between buttons does not change which one Enter
    // presses; only first is the default.
    button->setAutoDefault(false);
    const std::string id = b[0];
    // The lambda captures dialog and result by reference. Both outlive it, because exec returns
    // before this function does.
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &result, id] {
      result = id;
      dialog.accept();
    });
    buttons->addWidget(button);
    if (!first) first = button;
  }
  layout->addLayout(buttons);
  // rejected covers Escape and the close box. accept() from a button does not emit it, so the
  // clicked id stands.
  QObject::connect(&dialog, &QDialog::rejected, &dialog, [&result] { result = "cancel"; });
  // first is never null, because kButtons is not empty.
  first->setDefault(true);
  first->setFocus(Qt::OtherFocusReason);
  dialog.exec();
  return result;
}

}  // namespace kv::addin

// Returns 1 with the id and a terminating NUL in answer. Returns 0 on null fields or answer, on
// zero size, or when the id plus NUL does not fit: "later" needs a size of 6 or more.
extern "C" __attribute__((visibility("default"))) int KvRunDownloadManagerDialog(const char* page,
                                                                               const char* const fields[6],
                                                                               char* answer, size_t size) {
  if (!fields || !answer || size == 0) return 0;
  kv::addin::DownloadOffer offer;
  offer.page = page ? page : "";
  std::string* out[6] = {&offer.title, &offer.ftitle, &offer.author, &offer.copyright, &offer.value, &offer.file};
  for (int i = 0; i < 6; ++i) *out[i] = fields[i] ? fields[i] : "";
  const std::string id = kv::addin::RunDownloadManagerDialogQt(offer);
  if (id.size() >= size) return 0;
  id.copy(answer, id.size());
  answer[id.size()] = '\0';
  return 1;
}
