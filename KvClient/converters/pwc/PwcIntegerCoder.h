#pragma once
// Codes a colour index that no cheaper test found, as a rank r around a
// prediction: chains of buckets, each bucket an escape model and a binary tree of
// models over its values. Chain k starts with buckets of 2^k values, so a small
// context (flat surroundings) spends few bits on ranks near the prediction.
#include <cstdint>
#include <vector>

#include "KvClient/converters/pwc/PwcBitModel.h"
#include "KvClient/converters/pwc/PwcError.h"

namespace kv::pwc {

class IntegerCoder {
 public:
  struct Bucket {
    int start = 0;  // first rank the bucket holds
    int size = 1;   // 2^k ranks
    int models = 0; // index of its escape model; the tree follows it
  };

  // maxValue is M: ranks and values run from 0 to M.
  explicit IntegerCoder(int maxValue);

  int maxValue() const { return max_; }
  int levels() const { return levels_; }
  int chainCount() const { return chains_; }  // C; chains are 0..C
  // Buckets walked by chain k, in order (shared buckets included).
  const std::vector<int>& Chain(int k) const { return walks_[k]; }
  const Bucket& BucketAt(int i) const { return buckets_[i]; }
  BitModel& Model(int i) { return models_[i]; }
  const BitModel& Model(int i) const { return models_[i]; }

  // Puts every model back to its starting state.
  void Reset();

  // Rank of a value around prediction p, and back.
  int ValueFromRank(int r, int p) const;
  int RankFromValue(int v, int p) const;

  // Codes one value with prediction p on chain min(C, context). The decoder
  // ignores `value`; the encoder codes it. Returns the value.
  template <class Coder>
  int Code(Coder& coder, int p, int context, int value);

 private:
  int max_;
  int levels_;
  int chains_;
  std::vector<Bucket> buckets_;
  std::vector<std::vector<int>> walks_;
  std::vector<BitModel> models_;
};

template <class Coder>
int IntegerCoder::Code(Coder& coder, int p, int context, int value) {
  if (p > max_) p = max_;
  const int rank = Coder::kEncoding ? RankFromValue(value, p) : 0;
  const std::vector<int>& walk = walks_[context < chains_ ? context : chains_];
  const Bucket* b = nullptr;
  for (size_t i = 0; i < walk.size(); ++i) {
    b = &buckets_[walk[i]];
    if (!coder.Code(models_[b->models], Coder::kEncoding && rank >= b->start + b->size)) break;
    if (i + 1 == walk.size()) throw PwcCodecError("rank beyond the last bucket");
  }
  int r = b->start;
  int place = b->models + 1;
  for (int f = b->size / 2; f >= 1; f /= 2) {
    if (coder.Code(models_[place], Coder::kEncoding && ((rank - b->start) & f))) {
      r |= f;
      place += f;
    } else {
      place += 1;
    }
  }
  if (r > levels_) throw PwcCodecError("rank above the last level");
  return ValueFromRank(r, p);
}

}  // namespace kv::pwc
