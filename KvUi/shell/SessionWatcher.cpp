/*
 * Finds this process's logind session on the system bus, reads its "Active" property once and
 * subscribes to that session's PropertiesChanged signal. The slot ignores other interfaces and
 * changes that leave Active unchanged, so on_change_ fires only on a real transition. Start must
 * succeed before any change is reported.
 */
#include "KvUi/shell/SessionWatcher.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace kv {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

SessionWatcher::SessionWatcher(std::function<void(bool)> on_change) : on_change_(std::move(on_change)) {}

bool SessionWatcher::Start() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusInterface manager(kService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", bus);
  if (!manager.isValid()) return false;
  // logind maps this process id to its session object path; a process outside any session gets an
  // error reply, and Start returns false.
  QDBusReply<QDBusObjectPath> session = manager.call("GetSessionByPID", static_cast<uint>(::getpid()));
  if (!session.isValid()) return false;
  session_path_ = session.value().path();
  QDBusInterface props(kService, session_path_, "org.freedesktop.DBus.Properties", bus);
  QDBusReply<QDBusVariant> active = props.call("Get", kSessionInterface, "Active");
  // If the read fails, active_ keeps its default of true, so a first change to false is still
  // reported.
  if (active.isValid()) active_ = active.value().variant().toBool();
  // Start's result is whether the signal subscription succeeded; the initial read above may have
  // failed without affecting it.
  return bus.connect(kService, session_path_, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                     SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
}

void SessionWatcher::OnPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                         const QStringList& invalidated) {
  if (interface != kSessionInterface || !changed.contains("Active")) return;
  const bool active = changed.value("Active").toBool();
  // A repeated value, such as an Active change that matches the cached state, is dropped here.
  if (active == active_) return;
  active_ = active;
  on_change_(active);
}

}  // namespace kv
