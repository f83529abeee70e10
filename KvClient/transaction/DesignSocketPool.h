#pragma once
// Where a finished transaction hands its connections: the browser-side pool closes
// the browser's connection and frees it; the server-side pool keeps a connection idle
// for reuse or closes it. Either way the pool takes the socket object over.
class SocketPipeline;

class DesignSocketPool {
 public:
  // hard: the connection must not be kept (it is closed at once).
  virtual void Release(SocketPipeline* socket, bool hard) = 0;
  virtual ~DesignSocketPool() = default;
};
