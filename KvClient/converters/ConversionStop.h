#pragma once
// A request to stop the conversion that runs on this thread. Whoever runs a
// conversion (the proxy's conversion worker) names the flag it will raise, for
// the duration of the run; the converters look at it between pieces of work
// and end their run with a failure code once it is raised. A thread that named
// no flag is never asked to stop.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

class ConversionStop {
 public:
  // For the life of the object, Requested() on this thread reads `flag`.
  class Watch {
   public:
    explicit Watch(const std::atomic<bool>& flag);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const std::atomic<bool>* previous_;
  };

  // Whether the conversion running on this thread should stop now.
  static bool Requested() noexcept;

  // Makes `buffer` `count` copies of `value`, a piece at a time, looking at the request
  // between pieces: filling a large picture's memory is a while's work of its own.
  // False, the buffer emptied, when asked to stop.
  template <typename T>
  static bool Fill(std::vector<T>& buffer, std::size_t count, const T& value) {
    buffer.clear();
    buffer.reserve(count);
    while (buffer.size() < count) {
      if (Requested()) {
        buffer.clear();
        return false;
      }
      buffer.resize(std::min(count, buffer.size() + std::max<std::size_t>(kFillPieceBytes / sizeof(T), 1)), value);
    }
    return true;
  }
  static constexpr std::size_t kFillPieceBytes = 4 << 20;
};
