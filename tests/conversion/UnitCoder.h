#pragma once
// Builds accelerator bodies for the conversion tests: framed deflate units (plain or
// against the dictionary windows of a reference page), chunked coding, image headers.
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/UnitInflater.h"

namespace convtest {

class UnitCoder {
 public:
  explicit UnitCoder(std::string reference = "") : reference_(std::move(reference)) {
    windows_ = DictionaryWindows(reference_.size());
  }
  ~UnitCoder() { End(); }
  UnitCoder(const UnitCoder&) = delete;
  UnitCoder& operator=(const UnitCoder&) = delete;

  size_t WindowCount() const { return windows_.size(); }

  // One unit holding `plain`: dictionary byte d (0 continues the stream; 1.. starts a
  // new stream primed with window d; the first unit must start a stream).
  std::string Unit(const std::string& plain, int d) {
    if (d != 0 || !ready_) Start(d);
    std::string data;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z_.avail_in = static_cast<uInt>(plain.size());
    do {
      unsigned char buf[16384];
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      deflate(&z_, Z_SYNC_FLUSH);
      data.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    const size_t length = data.size() + 3;
    if (length > 0xFFFF) throw std::runtime_error("unit too long");
    std::string unit;
    unit += static_cast<char>(length & 0xFF);
    unit += static_cast<char>(length >> 8);
    unit += static_cast<char>(d);
    return unit + data;
  }

 private:
  void Start(int d) {
    End();
    deflateInit2(&z_, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (d > 0) {
      const auto& w = windows_.at(static_cast<size_t>(d - 1));
      deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(reference_.data() + w.first),
                           static_cast<uInt>(w.second));
    }
    ready_ = true;
  }
  void End() {
    if (ready_) deflateEnd(&z_);
    ready_ = false;
  }

  std::string reference_;
  std::vector<std::pair<size_t, size_t>> windows_;
  z_stream z_{};
  bool ready_ = false;
};

// The units of a whole text, cut every `piece` bytes; the first starts a stream with
// dictionary d; ends with the end unit.
inline std::string Units(const std::string& text, size_t piece, int d = 0, const std::string& reference = "") {
  UnitCoder coder(reference);
  std::string out;
  for (size_t i = 0; i < text.size(); i += piece) {
    out += coder.Unit(text.substr(i, piece), i == 0 ? (d == 0 ? 0 : d) : 0);
  }
  out += std::string(2, '\0');
  return out;
}

// Chunked coding of body in pieces of `piece` bytes, with the accelerator's last chunk.
inline std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char line[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    snprintf(line, sizeof line, "%zX\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0; in=1; out=1\r\n\r\n";
}

// Text that compresses like a page, from a fixed seed.
inline std::string PageText(size_t n, unsigned seed = 7) {
  static const char* words[] = {"<div class=\"item\">", "news ", "proxy ", "</div>\n", "<a href=\"/x\">", "link</a> ",
                                "accelerated ", "page ", "0123 ", "<p>"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 10];
  s.resize(n);
  return s;
}

// 12-byte image header: kind, size S little-endian, 7 zero bytes.
inline std::string ImageHeader(int kind, uint32_t size) {
  std::string h(12, '\0');
  h[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return h;
}

}  // namespace convtest
