#pragma once
// Building the parameter tree of one code-stream below its SIZ object.
#include "KvClient/converters/j2k/j2k_param_classes.h"

namespace kv {

// The main-header objects of every class: COD, QCD and RGN for components
// -1..num_components-1, one POC, ORG and CRG object.
void jd_add_main_params(j2k_params* root, int num_components);

// One tile's objects: COD, QCD and RGN for components -1..num_components-1, one
// POC and ORG object. Does nothing when the tile has them already.
void jd_add_tile_params(j2k_params* root, int tile_idx, int num_components);

}  // namespace kv
