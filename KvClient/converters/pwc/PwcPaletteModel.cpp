#include "KvClient/converters/pwc/PwcPaletteModel.h"

#include <algorithm>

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
      flagsAbove_(width + 3, 0),
      zeroEnd_(width + 2, 0),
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
  if (mode_ & kModeIntegerOnly)
    CodeIntegerRow();
  else if (row_ == 0)
    CodeFirstRow();
  else
    CodeLaterRow();
  cur_[0] = cur_[1];
  cur_[width_ + 1] = cur_[width_];
  std::swap(cur_, above_);
  // Flags of this row become the row above: x = -1 and x = width read 0, x = width + 1 reads 3.
  flagsAbove_[0] = 0;
  std::copy(flags_.begin() + 1, flags_.end(), flagsAbove_.begin() + 1);
  flagsAbove_[width_ + 1] = 0;
  flagsAbove_[width_ + 2] = 3;
  // Where each stretch of zero flags above ends.
  int end = width_ + 1;
  for (int x = width_; x >= 0; --x) {
    if (flagsAbove_[x + 1] != 0) end = x;
    zeroEnd_[x] = end;
  }
  ++row_;
}

template <class Coder>
void PaletteModel<Coder>::CodeIntegerRow() {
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
    const int v = ints_.Code(coder_, p, BitLength(static_cast<unsigned>(hi - lo)), Pixel(x));
    cur_[x + 1] = static_cast<uint8_t>(CheckColour(v));
  }
}

template <class Coder>
void PaletteModel<Coder>::CodeFirstRow() {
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
  if (coder_.Code(main_[kRunTestBase + i], oneRun)) {
    std::fill(flags_.begin() + 1, flags_.end(), 0);
  } else {
    for (int x = 1; x < width_; ++x) {
      if (coder_.Code(main_[Context(x)], kEnc && Pixel(x) != Pixel(x - 1))) {
        Commit(x, false);
        runStart_ = x;
        flags_[x + 1] = 3;
      } else {
        flags_[x + 1] = 0;
      }
    }
  }
  Commit(width_, true);
}

template <class Coder>
void PaletteModel<Coder>::CodeSameAsAbove(int x, int model) {
  const int above = Above(x);
  if (coder_.Code(main_[model], Coder::kEncoding && Pixel(x) != above)) {
    Exclude(above);
    flags_[x + 1] |= 2;
  } else {
    runColour_ = above;
  }
}

template <class Coder>
void PaletteModel<Coder>::CodeLaterRow() {
  constexpr bool kEnc = Coder::kEncoding;
  // Row start: the first pixel against the one above.
  runStart_ = 0;
  runColour_ = -1;
  flags_[1] = 0;
  CodeSameAsAbove(0, kSameAsAboveBase + Context(0));
  int x = 1;
  while (x < width_) {
    const int c = Context(x);
    if (c == 0) {
      // Run mode over the stretch of zero flags above.
      const int len = zeroEnd_[x] - x;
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
      if (coder_.Code(main_[kRunTestBase + i], kEnc && firstOther == stop)) {
        std::fill(flags_.begin() + x + 1, flags_.begin() + stop + 1, 0);
        x = stop;
        continue;
      }
      const int r = CodeRunLength(len, i, firstOther - x);
      const int at = x + r;
      std::fill(flags_.begin() + x + 1, flags_.begin() + std::min(at, width_) + 1, 0);
      if (at >= width_) {  // only from damaged data: the run reaches the row end
        x = width_;
        continue;
      }
      Commit(at, false);
      runStart_ = at;
      flags_[at + 1] = 3;
      x = at + 1;
      continue;
    }
    if (coder_.Code(main_[c], kEnc && Pixel(x) != Pixel(x - 1))) {
      Commit(x, false);
      runStart_ = x;
      flags_[x + 1] = 1;
      if ((c & 18) == 0 || Excluded(Above(x)))
        flags_[x + 1] |= 2;
      else
        CodeSameAsAbove(x, kSameAsAboveBase + 256 + c);
    } else {
      flags_[x + 1] = 0;
      if ((c & 18) == 18) {
        const int above = Above(x);
        if (Excluded(above) || (runColour_ >= 0 && runColour_ != above))
          flags_[x + 1] |= 2;
        else if (runColour_ < 0)
          CodeSameAsAbove(x, kSameAsAboveBase + c);
      }
    }
    ++x;
  }
  Commit(width_, true);
}

template <class Coder>
int PaletteModel<Coder>::CodeRunLength(int len, int i, int truth) {
  int v = 0;
  int seen = 0;
  for (int j = i - 1; j >= 0; --j) {
    const int weight = 1 << j;
    if (v + weight > len) continue;
    if (coder_.Code(main_[kRunLengthBase + (i - j - 1) + 16 * seen], Coder::kEncoding && (truth & weight))) {
      v += weight;
      seen = 1;
    }
  }
  return v;
}

// Closes the run [runStart_, end): codes its colour when unknown, fills it, and
// outside the row end rules that colour out for the pixel at `end`.
template <class Coder>
void PaletteModel<Coder>::Commit(int end, bool rowEnd) {
  const int colour = runColour_ >= 0 ? runColour_ : CodeColour(runStart_);
  std::fill(cur_.begin() + runStart_ + 1, cur_.begin() + end + 1, static_cast<uint8_t>(colour));
  ++counter_;
  if (!rowEnd) Exclude(colour);
  runColour_ = -1;
}

template <class Coder>
int PaletteModel<Coder>::CodeColour(int x) {
  const int truth = Coder::kEncoding ? Pixel(x) : 0;
  return bits_ == 8 ? CodeColour256(x, truth) : CodeColour16(x, truth);
}

template <class Coder>
int PaletteModel<Coder>::CodeColour256(int x, int truth) {
  constexpr bool kEnc = Coder::kEncoding;
  const int w = Pixel(x - 1), n = Above(x), nw = Above(x - 1), ne = Above(x + 1);
  if (!(mode_ & kModeNoNeighbourTests)) {
    const int candidates[2] = {nw, n};
    for (int which = 0; which < 2; ++which) {
      const int cand = candidates[which];
      if (Excluded(cand)) continue;
      if (coder_.Code(neighbour_[which * 256 + cand], kEnc && truth == cand)) return cand;
      Exclude(cand);
    }
  }
  std::vector<Entry>& list = lists_[w];
  if (!list.empty()) {
    const bool shortcut = !(mode_ & kModeNoShortcut);
    const size_t end = list.size();
    auto nextCandidate = [&](size_t k) {
      while (k < end && Excluded(list[k].colour)) ++k;
      return k;
    };
    size_t k = nextCandidate(0);
    bool walk = true;
    if (shortcut) {
      bool wanted = false;
      if (kEnc)
        for (size_t j = k; j < end; j = nextCandidate(j + 1)) wanted = wanted || list[j].colour == truth;
      walk = coder_.Code(shortcut_[w], wanted) && k < end;
    }
    while (walk && k < end) {
      const size_t next = nextCandidate(k + 1);
      // After the shortcut said "listed", the last candidate needs no bit.
      if ((shortcut && next == end) || coder_.Code(list[k].model, kEnc && truth == list[k].colour))
        return ListToFront(w, k);
      k = next;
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
  const int v = CheckColour(ints_.Code(coder_, p, BitLength(static_cast<unsigned>(hi - lo)), truth));
  Recycle(w, v);
  return v;
}

template <class Coder>
int PaletteModel<Coder>::CodeColour16(int x, int truth) {
  const int key = Pixel(x - 1) | Above(x - 1) << 4 | Above(x) << 8;
  std::vector<Entry>& list = lists_[key];
  for (size_t k = 0; k < list.size(); ++k) {
    Entry& e = list[k];
    if (Excluded(e.colour)) continue;
    if (coder_.Code(e.model, Coder::kEncoding && truth == e.colour)) return ListToFront(key, k);
  }
  const int v = CheckColour(ints_.Code(coder_, 0, ints_.chainCount(), truth));
  Recycle(key, v);
  return v;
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
