#pragma once
// The second response filter: turns what the accelerator server coded (its
// "PS-Sizes" answer header) back into what the browser expects. The work is done by
// the converter slice that it puts into its output stage on the response's first
// pass. Answers from any other server, and accelerator answers of another source
// digit, pass untouched.
//
// A conversion that fails (a bad chunk, a bad unit, a bad image or a failing
// converter) ends its own transaction only: before the answer's header went out the
// browser gets "502 Bad Gateway" with the proxy's error page saying why, after it the
// browser connection is reset, so that a cut body never looks complete. The answer of
// a picture that is converted whole waits for its conversion (the header included),
// so that it is a whole picture, with its length, or that error page.
//
// An accelerator answer that says the server could not get the page ("PS-Error")
// reaches the browser as the proxy's own error page for that failure, the page it
// gets when the proxy asks the site itself.
#include <string>

#include "filters/DesignFilter.h"

class ASliceConverter;
class Transaction;

class ConversionWorker;
class DesignSocketPool;

class FilterConverter : public DesignFilterRsp {
 public:
  static constexpr int kSourceAccelerator = 2;

  // Images and movies are converted on the worker's threads when one is given (it must
  // outlive every slice made), else inside the engine's pass. A server connection whose
  // answer has all arrived goes back to the server pool while its body converts.
  explicit FilterConverter(ConversionWorker* worker = nullptr, DesignSocketPool* server_pool = nullptr)
      : worker_(worker), server_pool_(server_pool) {}

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

  // The response's body goes through a converter: an accelerator answer whose source
  // digit is 2.
  static bool Converts(const Transaction& transaction);
  // The accelerator server answered that it could not get the page.
  static bool ReportsServiceFailure(const Transaction& transaction);
  // Whose share of the conversion worker the transaction's conversion takes: the site
  // of the page that asked for it (its Referer), else the site asked.
  static std::string ShareOf(const Transaction& transaction);
  // The response stage that the browser writer fills; empty until the answer's header
  // is taken for the browser.
  static constexpr int kDeliveryStage = 6;

 private:
  ASliceConverter* MakeSlice(Transaction& transaction) const;
  static void FailTransaction(Transaction& transaction, ASliceConverter& slice);
  // The slice holds the page that answers in place of the server's; false when part of
  // the answer went out already.
  static bool ReplaceAnswer(Transaction& transaction, ASliceConverter& slice, int status, const char* reason,
                            const std::string& text);
  void AnswerServiceFailure(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot);
  // Once a held answer is released: the header of a whole converted body gets its length.
  static void ReleaseAnswer(Transaction& transaction, ASliceConverter& slice);
  static bool AnswerStarted(Transaction& transaction);

  ConversionWorker* worker_;
  DesignSocketPool* server_pool_;
};
