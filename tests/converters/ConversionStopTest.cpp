// A conversion whose job's time is up is asked to stop (ConversionStop) and ends at
// its next piece of work: a tile, code-block or line of a JPEG 2000 picture, a row of
// a PWC picture. Measured in the converting thread's own CPU time, so that a slow or
// busy machine changes nothing: raised a tenth of the way into a picture's
// conversion, the stop ends it with a failure, the stream left as given, after a
// small part of what the whole conversion takes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ConvTestUtil.h"
#include "KvClient/converters/ConversionStop.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

using convtest::Bytes;
using convtest::ReadFile;

// Named, not anonymous: the test files of this folder are compiled together.
namespace conversion_stop_test {

using Convert = std::function<int(ConvStream&)>;

std::int64_t CpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct StopRun {
  int code = -1;
  bool stream_kept = false;       // the stream record as given
  std::int64_t cpu_ns = 0;        // the whole run
  std::int64_t after_stop_ns = -1;  // from the stop to the end; -1: it ended first
};

// Runs `convert` over `in` on a thread of its own; with `stop_at` above 0, raises
// the stop once that thread has used that much CPU time.
StopRun RunOnThread(const Convert& convert, Bytes in, std::int64_t stop_at) {
  Bytes out(16 << 20);
  ConvStream s = convtest::StreamOver(in, out);
  const ConvStream given = s;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false}, done{false};
  clockid_t clock{};
  StopRun r;
  std::thread worker([&] {
    pthread_getcpuclockid(pthread_self(), &clock);
    started = true;
    ConversionStop::Watch watch(stop);
    r.code = convert(s);
    r.cpu_ns = CpuNs(CLOCK_THREAD_CPUTIME_ID);
    done = true;
  });
  while (!started) std::this_thread::yield();
  if (stop_at > 0) {
    std::int64_t raised_at = -1;
    while (!done) {
      const std::int64_t used = CpuNs(clock);
      if (used >= stop_at) {
        raised_at = used;
        stop = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
    if (raised_at >= 0) r.after_stop_ns = r.cpu_ns - raised_at;
  } else {
    worker.join();
  }
  r.stream_kept = std::memcmp(&s, &given, sizeof s) == 0;
  return r;
}

int ConvertJ2k(ConvStream& s) {
  ConvParams p;
  p.param = 85;
  ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, &p);
  const int code = convertJ2k2Jpeg(c, &s);
  freeConverterJ2k2Jpeg(c);
  return code;
}

int ConvertPwc(ConvStream& s) {
  ConverterPWC2Gif* c = initConverterPWC2Gif(nullptr, nullptr);
  const int code = convertPWC2Gif(c, &s);
  freeConverterPWC2Gif(c);
  return code;
}

// A PWC frame of `side` x `side` pixels of 256 colours, mostly runs with noise.
Bytes NoisyPwcFrame(int side) {
  kv::pwc::PwcFrameHead head;
  head.rows = side;
  head.width = side;
  head.bits = 8;
  head.flags = kv::pwc::kPwcFlagPalette;
  for (int i = 0; i < 256; ++i) {
    head.paletteBgr.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7});
  }
  Bytes pixels;
  std::uint32_t seed = 1;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      seed = seed * 1103515245u + 12345u;
      pixels.push_back(static_cast<std::uint8_t>((seed >> 16) % 7 == 0 ? seed >> 24 : (x / 9 + y / 5) & 255));
    }
  }
  Bytes frame = kv::pwc::WritePwcFrameHead(head, true);
  auto coded = kv::pwc::EncodePwcPixels({side, side, 8, 256}, pixels);
  EXPECT_TRUE(coded.ok());
  if (coded.ok()) frame.insert(frame.end(), coded->begin(), coded->end());
  return frame;
}

TEST(ConversionStop, AConversionStopsSoonAfterItsTimeIsUp) {
  struct Case {
    const char* name;
    Bytes input;
    Convert convert;
  };
  const Case kCases[] = {
      {"JPEG 2000: dots on black, many passes in few bytes (opj_compress -n 1)",
       ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/sparse/dots64-1024-opj-n1.j2k"), ConvertJ2k},
      {"PWC: 600x600 pixels of 256 colours", NoisyPwcFrame(600), ConvertPwc},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.input.empty());
    const StopRun whole = RunOnThread(c.convert, c.input, 0);
    ASSERT_EQ(whole.code, kConvOk);
    const StopRun stopped = RunOnThread(c.convert, c.input, whole.cpu_ns / 10);
    ASSERT_GE(stopped.after_stop_ns, 0) << "the run ended before its stop";
    EXPECT_NE(stopped.code, kConvOk);
    EXPECT_TRUE(stopped.stream_kept);
    EXPECT_LT(stopped.after_stop_ns, whole.cpu_ns / 5)
        << "stopped after " << stopped.after_stop_ns / 1000 << " us of " << whole.cpu_ns / 1000 << " us";
  }
}

}  // namespace conversion_stop_test
