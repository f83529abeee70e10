#pragma once
// The image stages' fatal-error path, diagnostics and small shared routines.
//
// A fatal error writes "FATAL ERROR: <text>" to the diagnostic stream and throws
// ConvFatalError. Every converter run catches it at its boundary and turns it
// into its stage's code (kConvGifStage, kConvPwcFrame, kConvJpegStage) unless a
// more precise code was already set.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "ConversionStop.h"

class ConvFatalError : public std::exception {
 public:
  const char* what() const noexcept override { return "fatal error in an image stage"; }
};

class ConvSupport {
 public:
  // Never returns.
  [[noreturn]] static void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Written only when the diagnostic switch is on (off by default).
  static void Message(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // An anomaly that does not stop the stage; always written.
  static void Issue(const char* format, ...) __attribute__((format(printf, 1, 2)));

  static void SetDiagnostics(bool on);
  static bool Diagnostics();
  // Where fatal errors and diagnostics go: stderr by default; null drops them.
  static void SetDiagnosticStream(std::FILE* stream);

  // Number of bits that hold 0..maxval (1 for maxval up to 1); fatal above 65535.
  static int MaxvalToBits(long maxval);
};

// A rows x columns array of T in one block, with row access; fatal
// ("out of memory allocating an array") when it cannot be allocated.
template <typename T>
class Array2D {
 public:
  Array2D() = default;
  Array2D(std::size_t columns, std::size_t rows) { Resize(columns, rows); }
  void Resize(std::size_t columns, std::size_t rows) {
    bool filled = false;
    try {
      filled = ConversionStop::Fill(data_, columns * rows, T());
    } catch (const std::exception&) {
      ConvSupport::Fatal("out of memory allocating an array");
    }
    if (!filled) ConvSupport::Fatal("the conversion was asked to stop");
    columns_ = columns;
    rows_ = rows;
  }
  T* operator[](std::size_t row) { return data_.data() + row * columns_; }
  const T* operator[](std::size_t row) const { return data_.data() + row * columns_; }
  std::size_t columns() const { return columns_; }
  std::size_t rows() const { return rows_; }
  bool empty() const { return data_.empty(); }

 private:
  std::vector<T> data_;
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
};
