#pragma once
// A byte source read in pieces. A concrete source supplies RawRead; CStream supplies
// the reader operations on top of it.
#include <cstddef>
#include <string>

class CStreamBase {
 public:
  // Most bytes one refill takes from the source.
  static constexpr size_t kRefillBytes = 1024;

  virtual ~CStreamBase() = default;
  virtual void Reset() = 0;
  // The next line (delimiter excluded), refilling from the source; false when the
  // source ends first.
  virtual bool ReadLine(std::string& out) = 0;
  // Up to n bytes, refilling from the source until they are there or it ends.
  virtual size_t ReadBytes(size_t n, std::string& out) = 0;
  // A line of the side string, appending raw reads to it until one is complete.
  virtual bool ReadSideLine(std::string& out) = 0;
  virtual size_t ReadUpTo(size_t n, std::string& out) = 0;
  virtual size_t ReadEverything(std::string& out) = 0;
  // Copies at most n bytes from the source; 0 means nothing more now.
  virtual size_t RawRead(char* buffer, size_t n) = 0;
};
