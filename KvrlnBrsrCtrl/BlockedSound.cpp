/*
 * Plays the sound for a blocked pop-up. A WAVE image of two falling tones is made once.
 * PlayBlockedPopupSound hands it to the sink set by SetSoundSink, or else to a built-in PulseAudio
 * sink. That sink queues images and plays them one at a time on a worker thread it starts on first
 * use. ParseWav accepts only the fixed header layout that MakeWav writes.
 */
#include "KvrlnBrsrCtrl/BlockedSound.h"

#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>

namespace kv::addin {
namespace {

constexpr uint32_t kRate = 22050;
// The 44-byte header: the RIFF header, a 16-byte fmt chunk and the data chunk's header. ParseWav
// requires the data chunk to follow fmt directly.
constexpr size_t kHeaderBytes = 44;

// Little-endian, low byte first, as WAVE requires.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, uint16_t(x));
  Put16(v, uint16_t(x >> 16));
}

// Two short falling tones, 16-bit mono PCM.
std::vector<uint8_t> MakeWav() {
  std::vector<int16_t> samples;
  for (double freq : {1320.0, 880.0}) {
    // 22050 * 60 / 1000 = 1323 samples per tone, so there are 2646 samples (5292 data bytes) in
    // all.
    const size_t n = kRate * 60 / 1000;
    for (size_t i = 0; i < n; ++i) {
      // The amplitude ramps over the first and last 200 samples: it is 0 at i = 0 and at full
      // strength once i and n - i both reach 200.
      double fade = std::min(1.0, std::min(i, n - i) / 200.0);
      samples.push_back(int16_t(9000 * fade * std::sin(2 * std::numbers::pi * freq * double(i) / kRate)));
    }
  }
  const uint32_t data = uint32_t(samples.size() * 2);
  std::vector<uint8_t> v;
  for (char c : std::string_view("RIFF")) v.push_back(uint8_t(c));
  // The RIFF size counts everything after its first 8 bytes: 36 + 5292 = 5328.
  Put32(v, 36 + data);
  for (char c : std::string_view("WAVEfmt ")) v.push_back(uint8_t(c));
  Put32(v, 16);
  Put16(v, 1);  // PCM
  Put16(v, 1);  // mono
  Put32(v, kRate);
  // The byte rate is the rate times 2 bytes per frame. Then follow the block align of 2 and 16
  // bits per sample.
  Put32(v, kRate * 2);
  Put16(v, 2);
  Put16(v, 16);
  for (char c : std::string_view("data")) v.push_back(uint8_t(c));
  Put32(v, data);
  for (int16_t s : samples) Put16(v, uint16_t(s));
  return v;
}

// Reads a 16-bit PCM WAVE image's format and samples; false for anything else.
bool ParseWav(const std::vector<uint8_t>& w, pa_sample_spec* spec, size_t* offset, size_t* bytes) {
  // Fixed offsets: 8 "WAVEfmt ", 20 the format tag (1 = PCM), 22 channels, 24 rate, 34 bits, 36
  // "data", 40 the data size.
  if (w.size() < kHeaderBytes || std::memcmp(w.data(), "RIFF", 4) || std::memcmp(w.data() + 8, "WAVEfmt ", 8))
    return false;
  auto u16 = [&](size_t at) { return uint16_t(w[at] | (w[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | (uint32_t(u16(at + 2)) << 16)); };
  if (u16(20) != 1 || u16(34) != 16 || std::memcmp(w.data() + 36, "data", 4)) return false;
  spec->format = PA_SAMPLE_S16LE;
  spec->channels = uint8_t(u16(22));
  spec->rate = u32(24);
  *offset = kHeaderBytes;
  *bytes = std::min<size_t>(u32(40), w.size() - kHeaderBytes);
  // Rejects a spec PulseAudio cannot use, such as zero channels or a zero rate.
  return pa_sample_spec_valid(spec) != 0;
}

// Plays queued images one after another on its own thread; ends with the library.
class PulseSink : public SoundSink {
 public:
  // stop_ is set under the lock, then the worker is woken and joined. A sound already playing
  // finishes, and queued ones are dropped.
  ~PulseSink() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void Play(const uint8_t* wav, size_t size) override {
    std::lock_guard lock(mu_);
    // Counts only waiting images, not the one playing.
    if (queue_.size() >= 4) return;  // a burst of blocked windows: one sound is enough
    queue_.emplace_back(wav, wav + size);
    // The worker starts on the first Play, so a process that never plays a sound has no thread.
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The predicate covers spurious wake-ups and notifications sent before the wait began.
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping takes precedence over queued images.
      if (stop_) return;
      std::vector<uint8_t> wav = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked during playback so Play never blocks for the length of a sound.
      lock.unlock();
      PlayNow(wav);
      lock.lock();
    }
  }
  static void PlayNow(const std::vector<uint8_t>& wav) {
    pa_sample_spec spec{};
    size_t offset = 0, bytes = 0;
    if (!ParseWav(wav, &spec, &offset, &bytes)) return;
    int error = 0;
    // Default server and device. Each image opens its own blocking stream.
    pa_simple* s = pa_simple_new(nullptr, "add-in", PA_STREAM_PLAYBACK, nullptr, "blocked window", &spec, nullptr,
                                 nullptr, &error);
    if (!s) return;  // no sound server: silence
    // The drain waits until the samples have been played before the stream is freed.
    if (pa_simple_write(s, wav.data() + offset, bytes, &error) == 0) (void)pa_simple_drain(s, &error);
    pa_simple_free(s);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// g_sink is read and written only under g_sink_mu. The pointer is stored, not owned.
std::mutex g_sink_mu;
SoundSink* g_sink = nullptr;

}  // namespace

const std::vector<uint8_t>& BlockedPopupWav() {
  static const std::vector<uint8_t> wav = MakeWav();
  return wav;
}

void SetSoundSink(SoundSink* sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink;
}

// The built-in sink is made on the first call and destroyed at exit, which joins its worker.
void PlayBlockedPopupSound() {
  static PulseSink pulse;
  const auto& wav = BlockedPopupWav();
  std::lock_guard lock(g_sink_mu);
  (g_sink ? g_sink : static_cast<SoundSink*>(&pulse))->Play(wav.data(), wav.size());
}

}  // namespace kv::addin
