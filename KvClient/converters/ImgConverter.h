#pragma once
// The base of every converter object.
#include "ConvStream.h"

class ImgConverter {
 public:
  ImgConverter(const ConvOptions* options, const ConvParams* params);
  virtual ~ImgConverter() = default;
  ImgConverter(const ImgConverter&) = delete;
  ImgConverter& operator=(const ImgConverter&) = delete;

  // The conversion; returns a ConvResult code.
  virtual int Run(ConvStream* stream) = 0;
  virtual int Hook1(int, int) { return 0; }
  // The next input byte (0..255), or -1 at the end. Converters that read their
  // input byte by byte from the stream use ReadStreamByte; others answer 0.
  virtual int ReadByte() { return 0; }
  virtual int Hook3(int) { return 0; }
  virtual int Hook4(int, int, int) { return 0; }

  const ConvOptions& options() const { return options_; }
  const ConvParams& params() const { return params_; }
  int param() const { return params_.param; }
  int status() const { return status_; }

 protected:
  // Takes one byte from the stream set by the run (next_in, avail_in and
  // total_in step); -1 when no stream is set or it is empty.
  int ReadStreamByte();

  ConvStream* stream_ = nullptr;
  ConvOptions options_;
  ConvParams params_;
  std::int32_t word1_ = 0;
  std::int32_t word2_ = 0;
  int status_ = 0;
};
