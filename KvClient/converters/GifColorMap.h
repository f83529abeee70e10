#pragma once
// The colour map of a GIF: up to 256 entries and the transparent index.

struct GifColorMap {
  static constexpr int kMaxEntries = 256;
  int red[kMaxEntries] = {};
  int green[kMaxEntries] = {};
  int blue[kMaxEntries] = {};
  int count = 0;
  int transparent = -1;  // -1: none
};
