#pragma once
// A request to stop the conversion that runs on this thread. Whoever runs a
// conversion (the proxy's conversion worker) names the flag it will raise, for
// the duration of the run; the converters look at it between pieces of work
// and end their run with a failure code once it is raised. A thread that named
// no flag is never asked to stop.
#include <atomic>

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
};
