#include "KvClient/converters/pwc/PwcIntegerCoder.h"

namespace kv::pwc {

namespace {
constexpr int kBucketsPerChain = 8;
constexpr int kFirstSharedBucket = 4;
}  // namespace

IntegerCoder::IntegerCoder(int maxValue)
    : max_(maxValue), levels_((maxValue - 1) / 1 + 1), chains_(BitLength(static_cast<unsigned>(maxValue))) {
  if (maxValue < 1 || maxValue > 0xFFFF) throw PwcCodecError("integer coder range");
  // Own buckets of every chain.
  std::vector<std::vector<int>> own(chains_ + 1);
  int modelCount = 0;
  for (int k = 0; k <= chains_; ++k) {
    const int size = 1 << k;
    int n = levels_ / size + 1;
    if (k < chains_ && n > kBucketsPerChain) n = kBucketsPerChain;
    for (int i = 0; i < n; ++i) {
      own[k].push_back(static_cast<int>(buckets_.size()));
      buckets_.push_back(Bucket{i * size, size, modelCount});
      modelCount += size;  // escape model and size - 1 tree models
    }
  }
  models_.resize(modelCount);
  // A full chain continues with the fifth and later buckets of the next chain,
  // and so on while the chains are full.
  walks_.resize(chains_ + 1);
  for (int k = 0; k <= chains_; ++k) {
    walks_[k] = own[k];
    int j = k;
    while (j < chains_ && static_cast<int>(own[j].size()) == kBucketsPerChain) {
      ++j;
      for (size_t i = kFirstSharedBucket; i < own[j].size(); ++i) walks_[k].push_back(own[j][i]);
    }
  }
  Reset();
}

void IntegerCoder::Reset() {
  for (BitModel& m : models_) m = BitModel{1, 2};
  for (const std::vector<int>& walk : walks_) {
    for (int bi : walk) {
      const Bucket& b = buckets_[bi];
      const bool holdsLast = levels_ >= b.start && levels_ < b.start + b.size;
      models_[b.models] = holdsLast ? BitModel{1, 1} : BitModel{1, 2};
      for (int i = 1; i < b.size; ++i) models_[b.models + i] = BitModel{4, 8};
      if (!holdsLast) continue;
      // Along the tree path of the last level, a 1 branch wholly above it is shut.
      const int offset = levels_ - b.start;
      int place = b.models + 1;
      for (int f = b.size / 2; f >= 1; f /= 2) {
        if (offset & f) {
          place += f;
        } else {
          models_[place] = BitModel{1, 1};
          place += 1;
        }
      }
      break;
    }
  }
}

int IntegerCoder::ValueFromRank(int r, int p) const {
  if (r == 0) return p;
  const int g = max_ - p;
  const int h = (r & 1) ? -(r + 1) / 2 : r / 2;
  if (p >= g) return r > 2 * g ? max_ - r : p - h;
  return r <= 2 * p ? p + h : r;
}

int IntegerCoder::RankFromValue(int v, int p) const {
  if (v < 0 || v > max_) throw PwcCodecError("value out of range");
  if (v == p) return 0;
  const int g = max_ - p;
  const int d = v - p;
  if (p >= g) {
    if (d > 0) return 2 * d - 1;        // P + 1, P + 2, ... at odd ranks
    if (-d <= g) return 2 * -d;         // P - 1, P - 2, ... at even ranks
    return max_ - v;                    // below the symmetric window
  }
  if (d < 0) return 2 * -d - 1;         // P - 1, P - 2, ...
  if (d <= p) return 2 * d;             // P + 1, P + 2, ...
  return v;                             // above the symmetric window
}

}  // namespace kv::pwc
