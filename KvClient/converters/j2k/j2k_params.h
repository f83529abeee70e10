#pragma once
// Coding parameters of a JPEG 2000 code-stream as named, typed attributes.
//
// Every parameter object belongs to one cluster (one marker-segment class) and
// one slot of the tree: tile -1 is the main header, component -1 is "all
// components", instances 1, 2, ... follow instance 0 of a slot. Reads resolve
// inheritance: a tile-component looks at itself, its tile, its component in
// the main header, then the main header.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class jd_message_sink;

// Attribute flags.
inline constexpr int MULTI_RECORD = 1;     // more than one record allowed
inline constexpr int CAN_EXTRAPOLATE = 2;  // reads past the last record may use it
inline constexpr int ALL_COMPONENTS = 4;   // may not be set in a component object

// One field of an attribute's pattern, parsed once.
struct j2k_attribute_field {
  struct translator {
    std::string name;
    int value = 0;
  };
  char type = 'I';  // 'I', 'B', 'F', '(' (enumeration) or '[' (flag set)
  std::vector<translator> translators;
};

// An attribute's definition: name, help text, pattern and flags.
struct j2k_attribute_def {
  const char* name = nullptr;
  const char* description = nullptr;
  const char* pattern = nullptr;
  int flags = 0;
  std::vector<j2k_attribute_field> fields;
};

// Parses a pattern into a definition. An unterminated '(' or '[' is a
// programming error (std::logic_error carrying the pattern); malformed
// translators are reported as decoder errors.
j2k_attribute_def make_attribute_def(const char* name, const char* description,
                                     const char* pattern, int flags);

// Output for marker segments; null output means "count only".
using jd_byte_out = std::vector<std::uint8_t>;

class j2k_params {
 public:
  virtual ~j2k_params();
  j2k_params(const j2k_params&) = delete;
  j2k_params& operator=(const j2k_params&) = delete;

  // --- virtual operations of every class ---
  // A fresh object linked as the next instance of this slot, or null.
  virtual j2k_params* new_instance() { return nullptr; }
  // Copies attributes of `source` (same class) for transcoding.
  virtual void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                bool transpose, bool vflip, bool hflip) {}
  // Writes the marker segment(s) of this object (appends to `out` when given)
  // and returns the byte count.
  virtual int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
    return 0;
  }
  // True when this object takes the segment (code, body without length bytes).
  virtual bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                   int tpart_idx) {
    return false;
  }
  virtual void finalize() {}

  // --- typed access ---
  bool get(const char* name, int record_idx, int field_idx, int& value, bool allow_inherit = true,
           bool allow_extend = true, bool use_derived = true);
  bool get(const char* name, int record_idx, int field_idx, bool& value, bool allow_inherit = true,
           bool allow_extend = true, bool use_derived = true);
  bool get(const char* name, int record_idx, int field_idx, float& value,
           bool allow_inherit = true, bool allow_extend = true, bool use_derived = true);
  void set(const char* name, int record_idx, int field_idx, int value);
  void set(const char* name, int record_idx, int field_idx, bool value);
  void set(const char* name, int record_idx, int field_idx, float value);
  void set_derived(const char* name);
  void delete_unparsed_attribute(const char* name);
  bool compare(const char* name, int record_idx, int field_idx, int value);
  bool compare(const char* name, int record_idx, int field_idx, bool value);
  bool compare(const char* name, int record_idx, int field_idx, float value);
  // Records this object itself holds of an attribute (no inheritance).
  int num_records(const char* name);

  // --- the tree ---
  j2k_params* access_cluster(const char* cluster_name);
  j2k_params* access_cluster(int sequence_idx);
  j2k_params* access_relation(int tile_idx, int comp_idx, int inst_idx = 0);
  // Links this fresh object into the tree that `existing` belongs to.
  void link(j2k_params* existing, int tile_idx, int comp_idx);
  bool translate_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                int tile_idx, int tpart_idx);
  // Runs `finalize` on every object of one tile slot (-1: main header), all
  // clusters, components and instances.
  void finalize_all(int tile_idx);
  // Appends the text form of this object and everything it heads (instances,
  // components, tiles within [min_tile, max_tile], later clusters).
  void textualize_attributes(std::string& out, int min_tile = -1, int max_tile = -1,
                             bool skip_derived = false, bool hex = false);
  void textualize_attributes(jd_message_sink& out, int min_tile = -1, int max_tile = -1,
                             bool skip_derived = false);
  // This object's lines only (used in diagnostics).
  void textualize_own_attributes(std::string& out, bool skip_derived, bool hex = false);

  const char* identify_cluster() const { return cluster_name_; }
  int get_instance() const { return inst_idx_; }
  int get_num_comps() const { return first_comp_->num_comps_; }
  int tile_idx() const { return tile_idx_; }
  int comp_idx() const { return comp_idx_; }
  bool is_empty() const { return empty_; }
  bool is_changed() const { return changed_; }
  bool is_parsed() const { return marked_parsed_; }
  j2k_params* next_instance() const { return next_inst_; }

 protected:
  j2k_params(const char* cluster_name, bool allow_tiles, bool allow_comps, bool allow_insts,
             const std::vector<j2k_attribute_def>* vocabulary);

  // Components of the code-stream (from the SIZ cluster), 0 when unknown.
  int codestream_components();
  // Writes records of the attributes this object holds (no inheritance) from `src`.
  void copy_own_attribute(j2k_params* src, const char* name);

  bool allow_tiles_, allow_comps_, allow_insts_;

 private:
  struct cell {
    union {
      std::int32_t ival;
      float fval;
    };
    bool is_set = false;
  };
  struct attribute_state {
    int num_records = 0;
    int capacity = 1;
    bool derived = false;
    bool parsed = false;
    std::vector<cell> values;  // capacity x fields, allocated on first write
  };

  int find_attribute(const char* name) const;
  attribute_state& state(int idx);
  const j2k_attribute_field& field_of(int attr, int field) const;
  bool get_cell(int attr, int record_idx, int field_idx, bool allow_inherit, bool allow_extend,
                bool use_derived, cell& out);
  void store_cell(int attr, int record_idx, int field_idx, cell value, const char* kind);
  void grow_records(int attr, int new_records);
  void mark_changed();
  void unlink_from_tree();
  // The tile slot head of `tile_idx` in the cluster headed by `head`, or null.
  static j2k_params* find_tile_slot(j2k_params* head, int tile_idx);
  void textualize_value(std::string& out, int attr, const cell& c, int field_idx, bool hex);
  std::string attribute_name_line(int attr) const;

  const char* cluster_name_;
  int tile_idx_ = -1, comp_idx_ = -1, inst_idx_ = 0;
  j2k_params* first_cluster_ = this;
  j2k_params* next_cluster_ = nullptr;
  j2k_params* first_tile_ = this;
  j2k_params* next_tile_ = nullptr;
  j2k_params* first_comp_ = this;
  j2k_params* next_comp_ = nullptr;
  j2k_params* first_inst_ = this;
  j2k_params* next_inst_ = nullptr;
  int num_comps_ = 0;
  j2k_params* tile_hint_ = nullptr;  // on cluster heads: a recently found tile slot
  j2k_params* comp_hint_ = nullptr;  // on tile-slot heads: a recently found component
  const std::vector<j2k_attribute_def>* vocabulary_;
  std::unique_ptr<attribute_state[]> states_;  // null until the first write
  bool empty_ = true;
  bool changed_ = false;
  bool marked_parsed_ = false;
  bool reading_marker_ = false;  // writes while set mark attributes parsed
};

}  // namespace kv
