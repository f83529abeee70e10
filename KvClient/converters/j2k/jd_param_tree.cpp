/*
 * Creates the parameter objects for the main header or for one tile and links each into the tree
 * rooted at root. Both entry points first look for a COD object at (tile, -1) and return if it
 * exists, so repeated calls add nothing.
 */
#include "KvClient/converters/j2k/jd_param_tree.h"

#include <memory>

namespace kv {

namespace {

template <typename T>
void add(j2k_params* root, int tile_idx, int comp_idx) {
  auto p = std::make_unique<T>();
  p->link(root, tile_idx, comp_idx);
  // link runs before release, so the object is freed if link throws.
  p.release();  // owned by the tree from here on
}

void add_slot(j2k_params* root, int tile_idx, int num_components) {
  // Starts at -1 so the tile or header gets one object without a component besides one per
  // component.
  for (int c = -1; c < num_components; ++c) {
    add<cod_params>(root, tile_idx, c);
    add<qcd_params>(root, tile_idx, c);
    add<rgn_params>(root, tile_idx, c);
  }
  add<poc_params>(root, tile_idx, -1);
  add<org_params>(root, tile_idx, -1);
}

}  // namespace

void jd_add_main_params(j2k_params* root, int num_components) {
  j2k_params* cod = root->access_cluster("COD");
  if (cod && cod->access_relation(-1, -1)) return;
  add_slot(root, -1, num_components);
  add<crg_params>(root, -1, -1);
}

void jd_add_tile_params(j2k_params* root, int tile_idx, int num_components) {
  j2k_params* cod = root->access_cluster("COD");
  if (cod && cod->access_relation(tile_idx, -1)) return;
  add_slot(root, tile_idx, num_components);
}

}  // namespace kv
