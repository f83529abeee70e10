#pragma once
// The interfaces of a message and of a transaction as the engine and the filters see
// them: stage slots per direction, activity and pending data.
#include "transaction/DesignSlice.h"

// Stage slots of a message: slot 0 is the receive slice, filter k writes slot k+1.
inline constexpr int kStageCount = 21;
// Directions: 1 the request (browser to server), 2 the response.
inline constexpr int kDirectionRequest = 1;
inline constexpr int kDirectionResponse = 2;

class DesignMsg {
 public:
  // Address of stage slot n (null outside 0..20).
  virtual DesignSlice** StageSlot(int n) = 0;
  virtual ~DesignMsg() = default;
};

class DesignTransaction {
 public:
  // The direction's message exists and its state is 2, 3 or 5.
  virtual bool IsActive(int direction) = 0;
  // Active, and the header is still to be sent or some stage slice holds bytes.
  virtual bool HasPendingData(int direction) = 0;
  // Slot n of the request (direction 1) or response (direction 2) message; null when
  // that message does not exist.
  virtual DesignSlice** StageSlot(int direction, int n) = 0;
  virtual ~DesignTransaction() = default;
};
