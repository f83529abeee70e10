/*
 * Inflates the accelerator's framed deflate units, each of which either continues one zlib stream
 * or restarts it with a preset dictionary taken from a window of a reference page. objInflateInit
 * cuts the reference into windows and fills the entry table from index 1. InflateUnits walks the
 * framing, while objInflateFullUnit restarts the stream when asked, supplies the dictionary zlib
 * requests and checks that the whole unit fits. The z_stream persists in the inflater between
 * units, so units must be fed in their received order.
 */
#include "http/UnitInflater.h"

#include <new>

#include "system/Log.h"

// Only a stream that inflateInit accepted is ended.
UnitInflater::~UnitInflater() {
  if (stream_ready) inflateEnd(&stream);
}

std::vector<std::pair<size_t, size_t>> DictionaryWindows(size_t length) {
  std::vector<std::pair<size_t, size_t>> windows;
  size_t start = 0;
  size_t rest = length;
  const size_t max_windows = UnitInflater::kMaxEntries - 1;
  // At most 63 windows fit, since entry 0 means no dictionary. For a length of 50000 this gives
  // (0, 24576), then (16384, 24576), and, as fewer than 40960 bytes then remain, a last window at
  // 25424 ending at the end.
  while (rest > 0 && windows.size() < max_windows) {
    if (rest <= UnitInflater::kWindowBytes) {
      windows.emplace_back(start, rest);
      break;
    }
    windows.emplace_back(start, UnitInflater::kWindowBytes);
    // When the cap is reached here, the windows may stop short of the end of the reference.
    if (windows.size() == max_windows) break;
    if (rest >= UnitInflater::kWindowOverlapFrom) {
      start += UnitInflater::kWindowStep;
      rest -= UnitInflater::kWindowStep;
    } else {
      windows.emplace_back(length - UnitInflater::kWindowBytes, UnitInflater::kWindowBytes);
      break;
    }
  }
  return windows;
}

static bool StartStream(UnitInflater& inf) {
  if (inf.stream_ready) {
    inflateEnd(&inf.stream);
    inf.stream_ready = false;
  }
  // Zeroing leaves zalloc, zfree and opaque null, which makes zlib use its default allocators.
  inf.stream = z_stream{};
  if (inflateInit(&inf.stream) != Z_OK) return false;
  inf.stream_ready = true;
  return true;
}

std::unique_ptr<UnitInflater> objInflateInit(const uint8_t* reference, size_t length) {
  std::unique_ptr<UnitInflater> inf(new (std::nothrow) UnitInflater);
  if (!inf) {
    Log::Get().Print(Log::kAlways, "objInflateInit() 1\n");
    return nullptr;
  }
  if (reference && length > 0) {
    // Windows fill entries from 1 upward, so count ends one above the number of windows. Without a
    // reference it stays 1, and any nonzero dictionary byte is later refused with -2.
    int i = 1;
    for (const auto& [offset, len] : DictionaryWindows(length)) {
      inf->entries[static_cast<size_t>(i++)] = {reference + offset, static_cast<uint32_t>(len)};
    }
    inf->count = i;
  }
  if (!StartStream(*inf)) {
    Log::Get().Print(Log::kAlways, "objInflateInit() 2\n");
    return nullptr;
  }
  return inf;
}

int objInflateFullUnit(const uint8_t* unit, size_t unit_length, uint8_t* out, size_t out_capacity,
                       UnitInflater& inf, size_t& produced) {
  produced = 0;
  if (unit_length < UnitInflater::kUnitPrefixBytes) return -2;
  unsigned d = unit[2];
  // A nonzero dictionary byte begins a fresh zlib stream; a zero byte continues the state left by
  // the previous unit.
  if (d != 0 && !StartStream(inf)) return -1;
  if ((d & 0x80) != 0 || static_cast<int>(d) >= inf.count) return -2;
  if (!inf.stream_ready) return -1;
  z_stream& z = inf.stream;
  z.next_in = const_cast<Bytef*>(unit + UnitInflater::kUnitPrefixBytes);
  z.avail_in = static_cast<uInt>(unit_length - UnitInflater::kUnitPrefixBytes);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_capacity);
  int rc = inflate(&z, Z_SYNC_FLUSH);
  // zlib asks for a dictionary when the unit's stream header names one, and it checks the Adler-32
  // of the given window against that header, so a wrong window is refused here.
  if (rc == Z_NEED_DICT) {
    const auto& entry = inf.entries[d];
    if (d == 0 || inflateSetDictionary(&z, entry.first, entry.second) != Z_OK) {
      Log::Get().Print(Log::kAlways, "objInflateFullUnit() 1\n");
      return -3;
    }
    rc = inflate(&z, Z_SYNC_FLUSH);
  }
  // An empty data part leaves nothing to do (Z_BUF_ERROR without progress).
  bool no_progress = rc == Z_BUF_ERROR && z.avail_in == 0;
  if (rc != Z_OK && rc != Z_STREAM_END && !no_progress) {
    Log::Get().Print(Log::kAlways, "objInflateFullUnit() 2\n");
    return -4;
  }
  // Counted before the probe below, so a probed byte never enters produced.
  produced = out_capacity - z.avail_out;
  if (rc == Z_STREAM_END && z.avail_in != 0) {
    Log::Get().Print(Log::kAlways, "objInflateFullUnit() 2\n");
    return -4;
  }
  bool held_back = false;
  // With input and output both used up, zlib may still hold pending output. A one-byte probe that
  // returns Z_BUF_ERROR and leaves the byte unused shows there is none.
  if (z.avail_in == 0 && z.avail_out == 0 && rc == Z_OK) {
    // A full output must not hold back anything more.
    uint8_t probe;
    z.next_out = &probe;
    z.avail_out = 1;
    int prc = inflate(&z, Z_SYNC_FLUSH);
    held_back = prc != Z_BUF_ERROR || z.avail_out == 0;
  }
  // Input left over means the output filled before the whole unit was inflated.
  if (z.avail_in != 0 || held_back) {
    Log::Get().Print(Log::kAlways, "objInflateFullUnit(): unit output exceeds %u bytes\n",
                     static_cast<unsigned>(out_capacity));
    return -5;
  }
  return 0;
}

int InflateUnits(UnitInflater& inf, UnitStream& s) {
  while (s.avail_in > 1) {
    // The length includes the 3-byte prefix: bytes 0x10 0x01 give 272.
    uint32_t c = static_cast<uint32_t>(s.next_in[0]) | (static_cast<uint32_t>(s.next_in[1]) << 8);
    // The end unit is left in place, not consumed.
    if (c == 0) return 1;
    // An incomplete unit waits for more input.
    if (c > s.avail_in) return 0;
    // Each unit is inflated in one go, so a low output room stops here until the caller drains the
    // output.
    if (s.avail_out < UnitInflater::kMinOutputRoom) return 0;
    size_t produced = 0;
    int rc = objInflateFullUnit(s.next_in, c, s.next_out, s.avail_out, inf, produced);
    // On failure the record stays at the start of the failed unit.
    if (rc != 0) return rc;
    s.next_in += c;
    s.avail_in -= c;
    s.total_in += c;
    s.next_out += produced;
    s.avail_out -= static_cast<uint32_t>(produced);
    s.total_out += static_cast<uint32_t>(produced);
  }
  return 0;
}

// Deleting runs the destructor, which ends the zlib stream.
void FreeUnitInflater(UnitInflater* inflater) { delete inflater; }
