#pragma once
// The second response filter: turns what the accelerator server coded (its
// "PS-Sizes" answer header) back into what the browser expects. The work is done by
// the converter slice that it puts into its output stage on the response's first
// pass. Answers from any other server, and accelerator answers of another source
// digit, pass untouched.
//
// A conversion that fails (a bad chunk, a bad unit, a bad image or a failing
// converter) ends its own transaction only: before the answer's header went out the
// browser gets "502 Bad Gateway", after it the browser connection is reset, so that a
// cut body never looks complete.
#include "filters/DesignFilter.h"

class ASliceConverter;
class Transaction;

class ConversionWorker;

class FilterConverter : public DesignFilterRsp {
 public:
  static constexpr int kSourceAccelerator = 2;

  // Images and movies are converted on the worker's threads when one is given (it must
  // outlive every slice made), else inside the engine's pass.
  explicit FilterConverter(ConversionWorker* worker = nullptr) : worker_(worker) {}

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

  // The response's body goes through a converter: an accelerator answer whose source
  // digit is 2.
  static bool Converts(const Transaction& transaction);

 private:
  ASliceConverter* MakeSlice(Transaction& transaction) const;
  static void FailTransaction(Transaction& transaction, ASliceConverter& slice);

  ConversionWorker* worker_;
};
