#pragma once
// The browser-side pool: takes the browser connections of finished transactions and
// closes them. A connection that is still sound is closed gracefully, off the engine's
// thread (LingeringCloser); a failed connection is reset at once.
#include "ends/LingeringCloser.h"
#include "transaction/DesignSocketPool.h"

class SocketPipeline;

class UpPool : public DesignSocketPool {
 public:
  UpPool();

  // hard: the transaction may not keep the connection (it never does: the browser
  // connection is not kept alive). A sound connection still lingers gracefully.
  void Release(SocketPipeline* socket, bool hard) override;
  // Browser connections open ("upper").
  int upper = 0;

 private:
  LingeringCloser closer_;
};
