/*
 * Closes a finished transaction's browser connection. A failed socket, or one whose ShutdownSend
 * returns true, is reset at once; any other open socket's bare handle goes to the lingering
 * closer.
 */
#include "ends/UpPool.h"

#include <memory>

#include "sockets/SocketPipeline.h"
#include "system/Log.h"

UpPool::UpPool() : closer_(&Socket::NoteClosed) {}

void UpPool::Release(SocketPipeline* socket, bool hard) {
  if (!socket) return;
  Log::Get().Print(11, "UpPool::Release(%d) is_hard=%d\n", socket->handle(), hard ? 1 : 0);
  // The count drops even for a socket that is already closed.
  --upper;
  // The object is deleted on every return below; only a handle released to the closer lives on.
  std::unique_ptr<SocketPipeline> owned(socket);
  if (!socket->IsOpen()) return;
  if (socket->state() == SocketPipeline::kFailed) {
    socket->CloseHard();
    return;
  }
  if (socket->ShutdownSend()) {
    socket->CloseHard();
    return;
  }
  closer_.Add(socket->ReleaseHandle());
}
