#pragma once
// The blocked-popup sound: the add-in's own short WAVE image (resource "sound" 205),
// handed to a SoundSink. The default sink plays it on a worker through the sound
// server when one answers, and does nothing otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::addin {

inline constexpr int kBlockedPopupSoundId = 205;

class SoundSink {
 public:
  virtual ~SoundSink() = default;
  // Returns at once; the bytes are copied when they are kept.
  virtual void Play(const uint8_t* wav, size_t size) = 0;
};

const std::vector<uint8_t>& BlockedPopupWav();

// The sink used from now on; nullptr restores the default one.
void SetSoundSink(SoundSink* sink);
void PlayBlockedPopupSound();

}  // namespace kv::addin
