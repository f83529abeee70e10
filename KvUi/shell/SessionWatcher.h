#pragma once
// Watches this login session's "Active" property at logind (the system bus) and reports
// each change: a session that comes to the screen, and one that leaves it.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace kv {

class SessionWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SessionWatcher(std::function<void(bool active)> on_change);
  // False without a system bus or a logind session for this process: changes are then
  // not reported.
  bool Start();

 private slots:
  void OnPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  std::function<void(bool)> on_change_;
  QString session_path_;
  bool active_ = true;
};

}  // namespace kv
