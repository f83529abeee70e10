#include "KvClient/converters/pwc/PwcPaletteModel.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "KvClient/converters/pwc/PwcRangeCoder.h"

namespace kv::pwc {

namespace {
constexpr int kNodes256 = 1024;
constexpr int kKeys256 = 256;
constexpr int kNodes16 = 256;
constexpr int kKeys16 = 4096;
}  // namespace

template <class Coder>
PaletteModel<Coder>::PaletteModel(Coder& coder, IntegerCoder& ints, int width, int bits, uint8_t mode)
    : coder_(coder),
      ints_(ints),
      width_(width),
      bits_(bits),
      mode_(bits == 8 ? mode : 0),
      colours_(1 << bits),
      cur_(width + 2, 0),
      above_(width + 2, 0),
      flags_(width + 1, 0),
      flagsAbove_(width + 3 + 8, 0),
      stamps_(1 << bits, 0),
      main_(kMainModels),
      neighbour_(bits == 8 ? 512 : 0),
      shortcut_(bits == 8 ? kKeys256 : 0),
      nodes_(bits == 8 ? kNodes256 : kNodes16),
      lists_(bits == 8 ? kKeys256 : kKeys16) {
  // Every node starts in the recency list, in index order, in no key's list.
  const int n = static_cast<int>(nodes_.size());
  for (int i = 0; i < n; ++i) {
    nodes_[i].prev = i - 1;
    nodes_[i].next = i + 1 < n ? i + 1 : -1;
  }
  front_ = 0;
  back_ = n - 1;
  // The row above the first row is all colour 0 with zero flags.
  flagsAbove_[width_ + 2] = 3;
}

template <class Coder>
void PaletteModel<Coder>::LoadRow(std::span<const uint8_t> pixels) {
  for (int x = 0; x < width_; ++x) cur_[x + 1] = static_cast<uint8_t>(CheckColour(pixels[x]));
}

template <class Coder>
int PaletteModel<Coder>::CheckColour(int v) const {
  if (v < 0 || v >= colours_) throw PwcCodecError("colour index beyond the depth");
  return v;
}

template <class Coder>
void PaletteModel<Coder>::CodeRow() {
  cur_[0] = above_[1];  // left of the first pixel reads as the first pixel above
  if (mode_ & kModeIntegerOnly) {
    CodeIntegerRow(coder_);
  } else {
    // The row is coded on a copy of the coder that can live in registers:
    // models are bytes, and a store to one would otherwise reload the coder's
    // state. The row's helpers are inlined here, so the copy's address stays
    // unknown to the rest of the program (see Commit).
    Coder c = coder_;
    if (row_ == 0)
      CodeFirstRow(c);
    else
      CodeLaterRow(c);
    coder_ = c;
  }
  cur_[0] = cur_[1];
  cur_[width_ + 1] = cur_[width_];
  std::swap(cur_, above_);
  // Flags of this row become the row above: x = -1 and x = width read 0, x = width + 1 reads 3.
  flagsAbove_[0] = 0;
  std::copy(flags_.begin() + 1, flags_.end(), flagsAbove_.begin() + 1);
  flagsAbove_[width_ + 1] = 0;
  flagsAbove_[width_ + 2] = 3;
  stretchStart_ = stretchEnd_ = -1;
  ++row_;
}

// The first x' >= x whose flag above is not 0 (x = width + 1 reads 3, so there
// is one); eight flags at a time. A run broken inside a stretch asks again from
// further on in it, so the last stretch found is kept for the row.
template <class Coder>
int PaletteModel<Coder>::ZeroFlagsEnd(int x) {
  if (x >= stretchStart_ && x <= stretchEnd_) return stretchEnd_;
  stretchStart_ = x;
  const uint8_t* const flags = flagsAbove_.data() + 1;
  if constexpr (std::endian::native == std::endian::little) {
    for (;; x += 8) {
      uint64_t word;
      std::memcpy(&word, flags + x, sizeof word);
      if (word != 0) return stretchEnd_ = x + std::countr_zero(word) / 8;
    }
  }
  while (flags[x] == 0) ++x;
  return stretchEnd_ = x;
}

template <class Coder>
void PaletteModel<Coder>::CodeIntegerRow(Coder& c) {
  for (int x = 0; x < width_; ++x) {
    const int w = Pixel(x - 1), n = Above(x), nw = Above(x - 1), ne = Above(x + 1);
    const int lo = std::min({w, n, nw, ne}), hi = std::max({w, n, nw, ne});
    int p;
    if (nw <= std::min(w, n))
      p = std::max(w, n);
    else if (nw >= std::max(w, n))
      p = std::min(w, n);
    else
      p = w + n - nw;
    const int v = ints_.Code(c, p, BitLength(static_cast<unsigned>(hi - lo)), Pixel(x));
    cur_[x + 1] = static_cast<uint8_t>(CheckColour(v));
  }
}

template <class Coder>
inline void PaletteModel<Coder>::CodeFirstRow(Coder& c) {
  constexpr bool kEnc = Coder::kEncoding;
  runStart_ = 0;
  runColour_ = -1;
  flags_[1] = 0;
  bool oneRun = false;
  if (kEnc) {
    oneRun = true;
    for (int x = 1; x < width_ && oneRun; ++x) oneRun = Pixel(x) == Pixel(0);
  }
  const int i = BitLength(static_cast<unsigned>(std::max(width_ - 2, 0)));
  if (c.Code(main_[kRunTestBase + i], oneRun)) {
    std::fill(flags_.begin() + 1, flags_.end(), 0);
  } else {
    for (int x = 1; x < width_; ++x) {
      if (c.Code(main_[Context(x)], kEnc && Pixel(x) != Pixel(x - 1))) {
        Commit(c, x, false);
        runStart_ = x;
        flags_[x + 1] = 3;
      } else {
        flags_[x + 1] = 0;
      }
    }
  }
  Commit(c, width_, true);
}

template <class Coder>
inline void PaletteModel<Coder>::CodeSameAsAbove(Coder& c, int x, int model) {
  const int above = Above(x);
  if (c.Code(main_[model], Coder::kEncoding && Pixel(x) != above)) {
    Exclude(above);
    flags_[x + 1] |= 2;
  } else {
    runColour_ = above;
  }
}

template <class Coder>
inline void PaletteModel<Coder>::CodeLaterRow(Coder& c) {
  constexpr bool kEnc = Coder::kEncoding;
  // Row start: the first pixel against the one above.
  runStart_ = 0;
  runColour_ = -1;
  flags_[1] = 0;
  CodeSameAsAbove(c, 0, kSameAsAboveBase + Context(0));
  int x = 1;
  while (x < width_) {
    const int ctx = Context(x);
    if (ctx == 0) {
      // Run mode over the stretch of zero flags above.
      const int len = ZeroFlagsEnd(x) - x;
      const int i = BitLength(static_cast<unsigned>(len - 1));
      const int stop = std::min(x + len, width_);
      int firstOther = stop;
      if (kEnc) {
        for (int p = x; p < stop; ++p)
          if (Pixel(p) != Pixel(x - 1)) {
            firstOther = p;
            break;
          }
      }
      if (c.Code(main_[kRunTestBase + i], kEnc && firstOther == stop)) {
        std::fill(flags_.begin() + x + 1, flags_.begin() + stop + 1, 0);
        x = stop;
        continue;
      }
      const int r = CodeRunLength(c, len, i, firstOther - x);
      const int at = x + r;
      std::fill(flags_.begin() + x + 1, flags_.begin() + std::min(at, width_) + 1, 0);
      if (at >= width_) {  // only from damaged data: the run reaches the row end
        x = width_;
        continue;
      }
      Commit(c, at, false);
      runStart_ = at;
      flags_[at + 1] = 3;
      x = at + 1;
      continue;
    }
    if (c.Code(main_[ctx], kEnc && Pixel(x) != Pixel(x - 1))) {
      Commit(c, x, false);
      runStart_ = x;
      flags_[x + 1] = 1;
      if ((ctx & 18) == 0 || Excluded(Above(x)))
        flags_[x + 1] |= 2;
      else
        CodeSameAsAbove(c, x, kSameAsAboveBase + 256 + ctx);
    } else {
      flags_[x + 1] = 0;
      if ((ctx & 18) == 18) {
        const int above = Above(x);
        if (Excluded(above) || (runColour_ >= 0 && runColour_ != above))
          flags_[x + 1] |= 2;
        else if (runColour_ < 0)
          CodeSameAsAbove(c, x, kSameAsAboveBase + ctx);
      }
    }
    ++x;
  }
  Commit(c, width_, true);
}

template <class Coder>
inline int PaletteModel<Coder>::CodeRunLength(Coder& c, int len, int i, int truth) {
  int v = 0;
  int seen = 0;
  for (int j = i - 1; j >= 0; --j) {
    const int weight = 1 << j;
    if (v + weight > len) continue;
    if (c.Code(main_[kRunLengthBase + (i - j - 1) + 16 * seen], Coder::kEncoding && (truth & weight))) {
      v += weight;
      seen = 1;
    }
  }
  return v;
}

// Closes the run [runStart_, end): codes its colour when unknown, fills it, and
// outside the row end rules that colour out for the pixel at `end`.
template <class Coder>
inline void PaletteModel<Coder>::Commit(Coder& c, int end, bool rowEnd) {
  int colour = runColour_;
  if (colour < 0) {
    Coder outOfLine = c;  // CodeColour takes its own copy, so that c stays in registers
    colour = CodeColour(outOfLine, runStart_);
    c = outOfLine;
  }
  std::fill(cur_.begin() + runStart_ + 1, cur_.begin() + end + 1, static_cast<uint8_t>(colour));
  ++counter_;
  if (!rowEnd) Exclude(colour);
  runColour_ = -1;
}

template <class Coder>
int PaletteModel<Coder>::CodeColour(Coder& c, int x) {
  const int truth = Coder::kEncoding ? Pixel(x) : 0;
  return bits_ == 8 ? CodeColour256(c, x, truth) : CodeColour16(c, x, truth);
}

template <class Coder>
int PaletteModel<Coder>::CodeColour256(Coder& c, int x, int truth) {
  constexpr bool kEnc = Coder::kEncoding;
  const int w = Pixel(x - 1), n = Above(x), nw = Above(x - 1), ne = Above(x + 1);
  if (!(mode_ & kModeNoNeighbourTests)) {
    const int candidates[2] = {nw, n};
    for (int which = 0; which < 2; ++which) {
      const int cand = candidates[which];
      if (Excluded(cand)) continue;
      if (c.Code(neighbour_[which * 256 + cand], kEnc && truth == cand)) return cand;
      Exclude(cand);
    }
  }
  std::vector<Entry>& list = lists_[w];
  if (!list.empty()) {
    bool walk = true;
    const bool shortcut = !(mode_ & kModeNoShortcut);
    if (shortcut) {
      bool listed = false;
      if (kEnc)
        for (const Entry& e : list) listed = listed || (e.colour == truth && !Excluded(e.colour));
      // With nothing left to try (damaged data) the integer coder follows.
      walk = c.Code(shortcut_[w], listed) && CanWalk(list);
    }
    // After the shortcut said "listed", the last candidate needs no bit.
    if (walk) {
      const size_t k = FindInList(c, list, shortcut, truth);
      if (k < list.size()) return ListToFront(w, k);
    }
  }
  const int lo = std::min({w, n, nw, ne}), hi = std::max({w, n, nw, ne});
  int p;
  if (nw <= std::min(w, n))
    p = std::max(w, n);
  else if (nw >= std::max(w, n))
    p = std::min(w, n);
  else
    p = w + n - nw;
  const int v = CheckColour(ints_.Code(c, p, BitLength(static_cast<unsigned>(hi - lo)), truth));
  Recycle(w, v);
  return v;
}

template <class Coder>
int PaletteModel<Coder>::CodeColour16(Coder& c, int x, int truth) {
  const int key = Pixel(x - 1) | Above(x - 1) << 4 | Above(x) << 8;
  std::vector<Entry>& list = lists_[key];
  const size_t k = FindInList(c, list, false, truth);
  if (k < list.size()) return ListToFront(key, k);
  const int v = CheckColour(ints_.Code(c, 0, ints_.chainCount(), truth));
  Recycle(key, v);
  return v;
}

template <class Coder>
bool PaletteModel<Coder>::CanWalk(const std::vector<Entry>& list) const {
  for (const Entry& e : list)
    if (!Excluded(e.colour)) return true;
  return false;
}

// Codes "is it this one" for the list's entries in order, skipping excluded
// colours, until one says yes; with `lastFree` the last candidate needs no bit.
// Returns the entry's index, or the list's size. Runs on locals: this loop is
// where most bits of a noisy picture go.
template <class Coder>
size_t PaletteModel<Coder>::FindInList(Coder& coder, std::vector<Entry>& list, bool lastFree, int truth) {
  Entry* const e = list.data();
  const uint32_t* const stamps = stamps_.data();
  const uint32_t now = counter_;
  size_t candidates = list.size();  // one past the last entry not excluded
  while (candidates > 0 && stamps[e[candidates - 1].colour] == now) --candidates;
  if (candidates == 0) return list.size();
  const size_t coded = lastFree ? candidates - 1 : candidates;
  Coder c = coder;
  size_t k = 0;
  for (; k < coded; ++k)
    if (stamps[e[k].colour] != now && c.Code(e[k].model, Coder::kEncoding && truth == e[k].colour)) break;
  coder = c;
  if (k < coded) return k;
  return lastFree ? candidates - 1 : list.size();
}

// A hit: the entry moves to the front of its key's list and its node to the
// front of the recency order. Returns its colour.
template <class Coder>
int PaletteModel<Coder>::ListToFront(int key, size_t at) {
  std::vector<Entry>& list = lists_[key];
  const Entry hit = list[at];
  std::copy_backward(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(at),
                     list.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  list.front() = hit;
  NodeToFront(hit.node);
  return hit.colour;
}

template <class Coder>
void PaletteModel<Coder>::NodeToFront(int i) {
  if (front_ == i) return;
  Node& node = nodes_[i];
  nodes_[node.prev].next = node.next;
  if (node.next >= 0)
    nodes_[node.next].prev = node.prev;
  else
    back_ = node.prev;
  node.prev = -1;
  node.next = front_;
  nodes_[front_].prev = i;
  front_ = i;
}

// The least recently used node leaves its key's list and starts afresh at the
// front of `key`'s list, holding `colour`.
template <class Coder>
void PaletteModel<Coder>::Recycle(int key, int colour) {
  const int i = back_;
  Node& node = nodes_[i];
  if (node.key >= 0) {
    std::vector<Entry>& old = lists_[node.key];
    old.erase(std::find_if(old.begin(), old.end(), [i](const Entry& e) { return e.node == i; }));
  }
  node.key = key;
  std::vector<Entry>& list = lists_[key];
  list.insert(list.begin(), Entry{static_cast<uint8_t>(colour), BitModel{}, static_cast<uint16_t>(i)});
  NodeToFront(i);
}

template class PaletteModel<RangeDecoder>;
template class PaletteModel<RangeEncoder>;

}  // namespace kv::pwc
