#pragma once
// The filter interface of both chains: filter k reads its input and writes the
// transaction's stage slot k+1 of its direction.
#include "system/ByteBuffer.h"

class DesignSlice;
class Transaction;

class DesignFilter {
 public:
  virtual void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) = 0;
  virtual ~DesignFilter() = default;
};

class DesignFilterReq : public DesignFilter {};
class DesignFilterRsp : public DesignFilter {};
