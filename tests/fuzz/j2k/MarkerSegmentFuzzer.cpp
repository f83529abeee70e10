// Marker segments of any kind fed to the parameter tree of a small code-stream,
// then finalised, written back and shown as text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_param_tree.h"

namespace {

// A record's first byte modulo 8 picks one of these eight codes.
constexpr std::uint16_t kCodes[] = {kv::kMarkerSIZ, kv::kMarkerCOD, kv::kMarkerCOC,
                                    kv::kMarkerQCD, kv::kMarkerQCC, kv::kMarkerRGN,
                                    kv::kMarkerPOC, kv::kMarkerCRG};

void Run(const std::uint8_t* data, size_t size) {
  // Three 8-bit components on a 61x37 canvas in two tiles.
  const std::uint8_t siz[] = {0, 0, 0, 0, 0, 61, 0, 0, 0, 37, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 32, 0, 0, 0, 37, 0, 0, 0, 0, 0, 0, 0, 0, 0,  3,
                              7, 1, 1, 7,  1, 1, 7,  1, 1};
  auto tree = std::make_unique<kv::siz_params>();
  // The fixed SIZ is read as main-header (tile -1) and finalised first, so that main and tile
  // parameters for three components and tiles 0 and 1 can be added to it.
  tree->translate_marker_segment(kv::kMarkerSIZ, sizeof siz, siz, -1, 0);
  tree->finalize();
  kv::jd_add_main_params(tree.get(), 3);
  kv::jd_add_tile_params(tree.get(), 0, 3);
  kv::jd_add_tile_params(tree.get(), 1, 3);
  // Records: code selector, tile (0 = main), tile-part, length, body.
  size_t p = 0;
  while (p + 4 <= size) {
    const std::uint16_t code = kCodes[data[p] % (sizeof kCodes / sizeof kCodes[0])];
    // The byte modulo 3, less 1, gives -1 (main), 0 or 1. For example, byte 4 gives 0.
    const int tile = data[p + 1] % 3 - 1;
    const int tpart = data[p + 2] % 3;
    // The length is capped at what remains: at p 0 with size 10 and a length byte of 200, len is
    // 6. When fewer than 4 bytes are left, the loop ends and those bytes are ignored.
    const size_t len = std::min<size_t>(data[p + 3], size - p - 4);
    tree->translate_marker_segment(code, static_cast<int>(len), data + p + 4, tile, tpart);
    p += 4 + len;
  }
  // Each of main, tile 0 and tile 1 is finalised before anything is written.
  for (int t = -1; t < 2; ++t) tree->finalize_all(t);
  std::string text;
  tree->textualize_attributes(text, 0, 1);
  std::vector<std::uint8_t> out;
  for (const char* cl : {"COD", "QCD", "RGN", "POC", "CRG"}) {
    kv::j2k_params* main = tree->access_cluster(cl)->access_relation(-1, -1);
    main->write_marker_segment(&out, nullptr, 0);
    // Per-component instances are written only for COD, QCD and RGN, each against the main
    // instance.
    for (int c = 0; c < 3 && std::string(cl) != "POC" && std::string(cl) != "CRG"; ++c)
      if (kv::j2k_params* p = main->access_relation(-1, c)) p->write_marker_segment(&out, main, 0);
  }
  // Last come the tree's own segments.
  tree->write_marker_segment(&out, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // Only decoder refusals are caught; any other exception ends the run as a crash.
  try {
    Run(data, size);
  } catch (const kv::jd_decode_failure&) {
  }
  return 0;
}
