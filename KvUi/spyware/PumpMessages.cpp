/*
 * Processes pending Qt events; skipped while no application object exists.
 */
#include "KvUi/spyware/PumpMessages.h"

#include <QCoreApplication>

namespace kv {

void PumpMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kv
