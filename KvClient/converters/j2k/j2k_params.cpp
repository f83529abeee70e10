/*
 * Keeps parameters as attribute records in a tree of j2k_params objects. Clusters are chained by
 * next_cluster_, each cluster's tile slots by next_tile_ in ascending tile index, each slot's
 * components by next_comp_ in ascending component index, and each tile-component's instances by
 * next_inst_, with first_* pointers to the head of every chain it is in. link and unlink_from_tree
 * keep that order. Values sit in lazily allocated cell arrays shaped by a vocabulary from
 * make_attribute_def; get falls back to tile-wide and main-header objects, and set checks types
 * and marks heads changed. Marker segments go to the first unparsed object of a tile slot that
 * accepts them.
 */
#include "KvClient/converters/j2k/j2k_params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

namespace {

// A translator name may hold up to this many characters; an 80th character raises an error.
constexpr int kMaxTranslatorName = 79;
// Records any attribute may hold; marker segments never come near it.
constexpr int kMaxAttributeRecords = 1 << 16;

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

std::string problem_at(const char* rest) { return " Problem encountered at: \"" + std::string(rest) + "\"."; }

// Parses the translators of one '(' or '[' list; `p` points after the opener.
// Returns the position after the closer.
const char* parse_translators(const char* p, char delim, char close,
                              std::vector<j2k_attribute_field::translator>& out) {
  // Each pass reads one name=value pair, such as "off=0" from "(off=0,on=1)", and returns once a
  // value is followed by `close`.
  while (true) {
    const char* start = p;
    std::string name;
    // The name is every character up to '='; reaching the end, a separator or a closer first means
    // the pair has no '='.
    while (*p != '=') {
      if (*p == '\0' || *p == delim || *p == ')' || *p == ']')
        jd_raise_error(
            "String translators in code-stream attribute specifications must contain an '=' sign!" +
            problem_at(start));
      if (name.size() >= static_cast<size_t>(kMaxTranslatorName))
        jd_raise_error(
            "String translators in code-stream attribute specifications may not exceed " +
            std::to_string(kMaxTranslatorName) + " characters in length!" + problem_at(start));
      name.push_back(*p++);
    }
    ++p;  // '='
    char* end = nullptr;
    // The value must be a whole decimal integer within 32-bit range, ending right at a separator
    // or a closer.
    long value = std::strtol(p, &end, 10);
    if (end == p || (*end != delim && *end != ')' && *end != ']') || value < INT32_MIN ||
        value > INT32_MAX)
      jd_raise_error(
          "String translators in code-stream attribute specifications must be identified with "
          "integers and correctly delimited!" +
          problem_at(start));
    out.push_back({std::move(name), static_cast<int>(value)});
    p = end;
    if (*p == close) return p + 1;
    if (*p != delim)  // the other list's closer
      jd_raise_error(
          "String translators in code-stream attribute specifications must be identified with "
          "integers and correctly delimited!" +
          problem_at(start));
    ++p;
  }
}

}  // namespace

// Each of I, B and F makes a one-field entry. '(' starts a list of enumerated names split by ',',
// and '[' a list of flag names split by '|'. For example "I(no=0,yes=1)" gives two fields, the
// second with two translators. Malformed patterns throw std::logic_error, while malformed
// translators go through jd_raise_error.
j2k_attribute_def make_attribute_def(const char* name, const char* description,
                                     const char* pattern, int flags) {
  j2k_attribute_def def;
  def.name = name;
  def.description = description;
  def.pattern = pattern;
  def.flags = flags;
  for (const char* p = pattern; *p;) {
    j2k_attribute_field field;
    field.type = *p;
    if (*p == 'I' || *p == 'B' || *p == 'F') {
      ++p;
    } else if (*p == '(' || *p == '[') {
      const char close = (*p == '(') ? ')' : ']';
      // A pattern with no closer anywhere after the opener is rejected before its translators are
      // parsed.
      if (!std::strchr(p, close))
        throw std::logic_error(std::string("Unterminated attribute pattern: ") + pattern);
      p = parse_translators(p + 1, (*p == '(') ? ',' : '|', close, field.translators);
    } else {
      throw std::logic_error(std::string("Bad attribute pattern: ") + pattern);
    }
    def.fields.push_back(std::move(field));
  }
  return def;
}

// ---------------------------------------------------------------------------
// Construction, linking and destruction

j2k_params::j2k_params(const char* cluster_name, bool allow_tiles, bool allow_comps,
                       bool allow_insts, const std::vector<j2k_attribute_def>* vocabulary)
    : allow_tiles_(allow_tiles),
      allow_comps_(allow_comps),
      allow_insts_(allow_insts),
      cluster_name_(cluster_name),
      vocabulary_(vocabulary) {}

// Inserts this object into the tree that `existing` belongs to, at the place given by tile_idx and
// comp_idx. A new cluster goes to the end of the cluster chain. A new tile or component slot goes
// before the first slot with a larger index. A repeat of an existing tile-component becomes its
// next instance. When the new object sorts before a head, it takes that head's place and the
// affected first_* pointers are rewritten.
void j2k_params::link(j2k_params* existing, int tile_idx, int comp_idx) {
  tile_idx_ = tile_idx;
  comp_idx_ = comp_idx;
  j2k_params* root = existing->first_cluster_;
  first_cluster_ = root;

  // The cluster.
  j2k_params* head = root;
  j2k_params* prev_cluster = nullptr;
  // Clusters are matched by name text, not by address.
  while (head && std::strcmp(head->cluster_name_, cluster_name_) != 0) {
    prev_cluster = head;
    head = head->next_cluster_;
  }
  // No cluster has this name: prev_cluster is then the last cluster, so the object is appended to
  // the chain's end.
  if (!head) {
    prev_cluster->next_cluster_ = this;
    return;  // a new cluster head, alone in its chains
  }

  // The tile slot (tiles mostly arrive in ascending order: start at the hint).
  j2k_params* tile = head;
  j2k_params* prev_tile = nullptr;
  // The hint names a tile slot head. It is used only when it lies before the target tile, or when
  // it is the target tile and the new component sorts after its head.
  if (j2k_params* hint = head->tile_hint_; hint && hint != head) {
    if (hint->tile_idx_ < tile_idx) {
      prev_tile = hint;
      tile = hint->next_tile_;
    } else if (hint->tile_idx_ == tile_idx && hint->comp_idx_ < comp_idx) {
      tile = hint;  // joins this slot behind its head: no predecessor needed
    }
  }
  // The hint is cleared before the search and set again only once the insertion point is known.
  head->tile_hint_ = nullptr;
  while (tile && tile->tile_idx_ < tile_idx) {
    prev_tile = tile;
    tile = tile->next_tile_;
  }
  // New tile slot: this object becomes its head, with a component count of 1 for a real component
  // and 0 for comp -1.
  if (!tile || tile->tile_idx_ != tile_idx) {
    next_tile_ = tile;
    num_comps_ = comp_idx >= 0 ? 1 : 0;
    if (prev_tile) {
      prev_tile->next_tile_ = this;
      first_tile_ = head;
      head->tile_hint_ = this;
      return;
    }
    // A new head of the cluster: take the old head's place in the cluster chain.
    next_cluster_ = head->next_cluster_;
    head->next_cluster_ = nullptr;
    if (prev_cluster) prev_cluster->next_cluster_ = this;
    // Every object in the cluster now takes this object as its cluster head.
    for (j2k_params* t = head; t; t = t->next_tile_)
      for (j2k_params* c = t; c; c = c->next_comp_)
        for (j2k_params* i = c; i; i = i->next_inst_) i->first_tile_ = this;
    // When the replaced head was the tree's root, every object in every cluster is repointed to
    // the new root.
    if (head == root) {
      for (j2k_params* cl = this; cl; cl = cl->next_cluster_)
        for (j2k_params* t = cl; t; t = t->next_tile_)
          for (j2k_params* c = t; c; c = c->next_comp_)
            for (j2k_params* i = c; i; i = i->next_inst_) i->first_cluster_ = this;
    }
    return;
  }
  // Existing tile slot: the hint is left on it for the next insertion into this cluster.
  first_tile_ = head;
  head->tile_hint_ = tile;
  num_comps_ = comp_idx >= 0 ? 1 : 0;  // until it joins a slot below

  // The component slot (components mostly arrive in ascending order too).
  j2k_params* comp = tile;
  j2k_params* prev_comp = nullptr;
  // As with tiles, the hint is used only when its component lies before the target.
  if (tile->comp_hint_ && tile->comp_hint_ != tile && tile->comp_hint_->comp_idx_ < comp_idx) {
    prev_comp = tile->comp_hint_;
    comp = prev_comp->next_comp_;
  }
  tile->comp_hint_ = nullptr;
  while (comp && comp->comp_idx_ < comp_idx) {
    prev_comp = comp;
    comp = comp->next_comp_;
  }
  // New component slot within the existing tile slot.
  if (!comp || comp->comp_idx_ != comp_idx) {
    next_comp_ = comp;
    j2k_params* list_head = tile;
    if (prev_comp) {
      prev_comp->next_comp_ = this;
      first_comp_ = tile;
      tile->comp_hint_ = this;
    } else {
      // A new head of the tile slot: take the old head's place in the tile list.
      list_head = this;
      // Both hints may name the slot head being replaced, so they are cleared.
      head->tile_hint_ = nullptr;
      tile->tile_hint_ = nullptr;
      next_tile_ = tile->next_tile_;
      tile->next_tile_ = nullptr;
      if (prev_tile) {
        prev_tile->next_tile_ = this;
      } else {
        // The old head was the cluster head as well.
        next_cluster_ = tile->next_cluster_;
        tile->next_cluster_ = nullptr;
        if (prev_cluster) prev_cluster->next_cluster_ = this;
        // The new head's component chain continues at the old head, hence the `t == this ? tile :
        // t` start; this object's own first_tile_ is set just after.
        for (j2k_params* t = this; t; t = t->next_tile_)
          for (j2k_params* c = (t == this ? tile : t); c; c = c->next_comp_)
            for (j2k_params* i = c; i; i = i->next_inst_) i->first_tile_ = this;
        first_tile_ = this;
        if (tile == root) {
          for (j2k_params* cl = this; cl; cl = cl->next_cluster_)
            for (j2k_params* t = cl; t; t = t->next_tile_)
              for (j2k_params* c = t; c; c = c->next_comp_)
                for (j2k_params* i = c; i; i = i->next_inst_) i->first_cluster_ = this;
        }
      }
      // Every member of the old head's component chain, with its instances, now takes this object
      // as its slot head.
      for (j2k_params* c = tile; c; c = c->next_comp_)
        for (j2k_params* i = c; i; i = i->next_inst_) i->first_comp_ = this;
    }
    // The component count lives on the list head (get_num_comps reads it there).
    if (list_head == this) {
      // The old head's count carries over: a slot holding components 1 and 2 (count 2) that gets
      // component 0 as its new head reaches 3, while a new comp -1 head keeps 2.
      num_comps_ = (next_comp_ ? next_comp_->num_comps_ : 0) + (comp_idx >= 0 ? 1 : 0);
    } else if (comp_idx >= 0) {
      list_head->num_comps_++;
    }
    return;
  }
  first_tile_ = head;

  // An existing tile-component slot: a further instance.
  j2k_params* last = comp;
  while (last->next_inst_) last = last->next_inst_;
  // Each new instance takes one more than the last instance's inst_idx_, so indices ascend along
  // the chain.
  last->next_inst_ = this;
  first_inst_ = comp;
  first_comp_ = comp->first_comp_;
  first_tile_ = comp->first_tile_;
  first_cluster_ = comp->first_cluster_;
  inst_idx_ = last->inst_idx_ + 1;
  num_comps_ = comp->num_comps_;
}

// Destroying an object also destroys every object in the chains it heads; see unlink_from_tree.
j2k_params::~j2k_params() { unlink_from_tree(); }

void j2k_params::unlink_from_tree() {
  // Detaches a follower from the chain it was removed from (and the outer
  // chains), keeping the lists it heads itself, then deletes it.
  enum { kInst, kComp, kTile, kCluster };
  auto destroy_detached = [](j2k_params* p, int level) {
    // Resetting the links of its own level and every outer level makes the deleted object a lone
    // head there. Its destructor then stops at those levels, while still deleting the inner lists
    // it keeps.
    if (level <= kInst) p->first_inst_ = p, p->next_inst_ = nullptr;
    if (level <= kComp) p->first_comp_ = p, p->next_comp_ = nullptr;
    if (level <= kTile) p->first_tile_ = p, p->next_tile_ = nullptr;
    p->first_cluster_ = p;
    p->next_cluster_ = nullptr;
    delete p;
  };

  // An instance follower is only spliced out of its instance chain.
  if (first_inst_ != this) {
    j2k_params* p = first_inst_;
    while (p && p->next_inst_ != this) p = p->next_inst_;
    if (p) p->next_inst_ = next_inst_;
    return;
  }
  // As an instance head, all following instances are destroyed first.
  while (j2k_params* p = next_inst_) {
    next_inst_ = p->next_inst_;
    destroy_detached(p, kInst);
  }

  if (first_comp_ != this) {
    // The tile slot's component hint may name this object, so it is cleared before the object
    // leaves the chain.
    first_comp_->comp_hint_ = nullptr;
    j2k_params* p = first_comp_;
    while (p && p->next_comp_ != this) p = p->next_comp_;
    if (p) p->next_comp_ = next_comp_;
    return;
  }
  // As a tile slot head, every later component slot is destroyed with its instances.
  while (j2k_params* p = next_comp_) {
    next_comp_ = p->next_comp_;
    destroy_detached(p, kComp);
  }

  if (first_tile_ != this) {
    // The cluster head's tile hint may name this object, so it is cleared before the object leaves
    // the chain.
    first_tile_->tile_hint_ = nullptr;
    j2k_params* p = first_tile_;
    while (p && p->next_tile_ != this) p = p->next_tile_;
    if (p) p->next_tile_ = next_tile_;
    return;
  }
  // As a cluster head, every later tile slot is destroyed.
  while (j2k_params* p = next_tile_) {
    next_tile_ = p->next_tile_;
    destroy_detached(p, kTile);
  }

  if (first_cluster_ != this) {
    j2k_params* p = first_cluster_;
    while (p && p->next_cluster_ != this) p = p->next_cluster_;
    if (p) p->next_cluster_ = next_cluster_;
    return;
  }
  // As the tree root, every other cluster is destroyed, so deleting the root frees the whole tree.
  while (j2k_params* p = next_cluster_) {
    next_cluster_ = p->next_cluster_;
    destroy_detached(p, kCluster);
  }
}

// ---------------------------------------------------------------------------
// Tree access

j2k_params* j2k_params::access_cluster(const char* cluster_name) {
  j2k_params* p = first_cluster_;
  // A null name gives the root, which is the first cluster.
  if (!cluster_name) return p;
  for (; p; p = p->next_cluster_)
    if (std::strcmp(p->cluster_name_, cluster_name) == 0) return p;
  return nullptr;
}

j2k_params* j2k_params::access_cluster(int sequence_idx) {
  j2k_params* p = first_cluster_;
  for (int i = 0; p && i < sequence_idx; ++i) p = p->next_cluster_;
  // Negative indices and indices past the last cluster both give null.
  return sequence_idx < 0 ? nullptr : p;
}

j2k_params* j2k_params::find_tile_slot(j2k_params* head, int tile_idx) {
  if (head->tile_idx_ == tile_idx) return head;  // the main header: keep the hint
  j2k_params* p = head;
  // The hint is only a starting point, taken when it does not lie past the target. A miss leaves
  // it unchanged.
  if (head->tile_hint_ && head->tile_hint_->tile_idx_ <= tile_idx) p = head->tile_hint_;
  while (p && p->tile_idx_ < tile_idx) p = p->next_tile_;
  if (!p || p->tile_idx_ != tile_idx) return nullptr;
  head->tile_hint_ = p;
  return p;
}

j2k_params* j2k_params::access_relation(int tile_idx, int comp_idx, int inst_idx) {
  // Within the object's own tile, first_comp_ is its slot head; other tiles are looked up from the
  // cluster head.
  j2k_params* p = tile_idx == tile_idx_ ? first_comp_ : find_tile_slot(first_tile_, tile_idx);
  if (!p) return nullptr;
  j2k_params* slot = p;
  if (slot->comp_hint_ && slot->comp_hint_->comp_idx_ <= comp_idx) p = slot->comp_hint_;
  while (p && p->comp_idx_ < comp_idx) p = p->next_comp_;
  // The component hint moves to any found member other than the slot head itself.
  if (p && p->comp_idx_ == comp_idx && p != slot) slot->comp_hint_ = p;
  if (!p || p->comp_idx_ != comp_idx) return nullptr;
  while (p && p->inst_idx_ < inst_idx) p = p->next_inst_;
  if (!p || p->inst_idx_ != inst_idx) return nullptr;
  return p;
}

int j2k_params::codestream_components() {
  // Reads the component count from record 0 of Scomponents in the SIZ cluster; it is 0 when there
  // is no SIZ cluster or the value is unset.
  j2k_params* siz = access_cluster("SIZ");
  int n = 0;
  if (siz && siz->get("Scomponents", 0, 0, n)) return n;
  return 0;
}

// ---------------------------------------------------------------------------
// Attributes

int j2k_params::find_attribute(const char* name) const {
  const auto& vocab = *vocabulary_;
  // A pointer match finds callers that pass the vocabulary's own name string, without comparing
  // text.
  for (size_t i = 0; i < vocab.size(); ++i)
    if (vocab[i].name == name) return static_cast<int>(i);
  // Equal texts need not share an address.
  for (size_t i = 0; i < vocab.size(); ++i)
    if (std::strcmp(vocab[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

j2k_params::attribute_state& j2k_params::state(int idx) {
  // The array is allocated on first use with one value-initialised state per vocabulary attribute.
  if (!states_) states_ = std::make_unique<attribute_state[]>(vocabulary_->size());
  return states_[idx];
}

const j2k_attribute_field& j2k_params::field_of(int attr, int field) const {
  return (*vocabulary_)[attr].fields[field];
}

std::string j2k_params::attribute_name_line(int attr) const {
  return "The attribute name is " + quoted((*vocabulary_)[attr].name) + ".";
}

int j2k_params::num_records(const char* name) {
  int a = find_attribute(name);
  // Unknown names and objects never written both report zero records.
  if (a < 0 || !states_) return 0;
  return states_[a].num_records;
}

bool j2k_params::get_cell(int attr, int record_idx, int field_idx, bool allow_inherit,
                          bool allow_extend, bool use_derived, cell& out) {
  const attribute_state* st = states_ ? &states_[attr] : nullptr;
  // With no own records, or only derived ones when those are not wanted, an instance 0 object
  // looks elsewhere. It first tries the tile-wide object (comp -1) without further inheritance,
  // then the main-header object of its component, which may inherit in turn. For tile 3, component
  // 2 the order is T3C2, T3C-1, main C2, main C-1.
  if (!st || st->num_records == 0 || (st->derived && !use_derived)) {
    if (!allow_inherit || inst_idx_ != 0) return false;
    j2k_params* tile_obj = access_relation(tile_idx_, -1, 0);
    if (tile_obj && tile_obj != this &&
        tile_obj->get_cell(attr, record_idx, field_idx, false, allow_extend, use_derived, out))
      return true;
    j2k_params* main_obj = access_relation(-1, comp_idx_, 0);
    if (main_obj && main_obj != this)
      return main_obj->get_cell(attr, record_idx, field_idx, true, allow_extend, use_derived, out);
    return false;
  }
  if (record_idx < 0) return false;
  if (record_idx >= st->num_records) {
    // Past the last record, a CAN_EXTRAPOLATE attribute read with allow_extend repeats its last
    // record: with 3 records, record 5 reads record 2.
    if (!allow_extend || !((*vocabulary_)[attr].flags & CAN_EXTRAPOLATE)) return false;
    record_idx = st->num_records - 1;
  }
  const size_t nf = (*vocabulary_)[attr].fields.size();
  // Cells are stored record by record, each record holding one cell per field. A record that
  // exists but has this cell unset returns false without inheriting.
  const cell& c = st->values[record_idx * nf + field_idx];
  if (!c.is_set) return false;
  out = c;
  return true;
}

namespace {

enum class access_kind { integer, boolean, floating };

}  // namespace

// Shared checks of the three get overloads: the name must be in the vocabulary and the field index
// within its field count, else an error is raised. `type` is the field's pattern character.
#define J2K_GET_PREAMBLE(kind)                                                                  \
  int a = find_attribute(name);                                                                 \
  if (a < 0)                                                                                    \
    jd_raise_error("Attempt to access a code-stream attribute using the invalid name, " +      \
                   quoted(name) + "!");                                                         \
  if (field_idx < 0 || field_idx >= static_cast<int>((*vocabulary_)[a].fields.size()))          \
    jd_raise_error("Attempt to access a code-stream attribute, with an invalid field index!\n" + \
                   attribute_name_line(a) + "\nThe field index is " +                          \
                   std::to_string(field_idx) + ".");                                            \
  const char type = field_of(a, field_idx).type;                                                \
  (void)type

bool j2k_params::get(const char* name, int record_idx, int field_idx, int& value,
                     bool allow_inherit, bool allow_extend, bool use_derived) {
  J2K_GET_PREAMBLE(integer);
  // Integer access also serves boolean and translated fields; only 'F' fields are refused.
  if (type == 'F')
    jd_raise_error(
        "Attempting to access a floating point code-stream attribute field with the integer "
        "access method!\n" +
        attribute_name_line(a));
  cell c;
  if (!get_cell(a, record_idx, field_idx, allow_inherit, allow_extend, use_derived, c))
    return false;
  value = c.ival;
  return true;
}

bool j2k_params::get(const char* name, int record_idx, int field_idx, bool& value,
                     bool allow_inherit, bool allow_extend, bool use_derived) {
  J2K_GET_PREAMBLE(boolean);
  if (type != 'B')
    jd_raise_error(
        "Attempting to access a non-boolean code-stream attribute field with the boolean access "
        "method!\n" +
        attribute_name_line(a));
  cell c;
  if (!get_cell(a, record_idx, field_idx, allow_inherit, allow_extend, use_derived, c))
    return false;
  value = c.ival != 0;
  return true;
}

bool j2k_params::get(const char* name, int record_idx, int field_idx, float& value,
                     bool allow_inherit, bool allow_extend, bool use_derived) {
  J2K_GET_PREAMBLE(floating);
  if (type != 'F')
    jd_raise_error(
        "Attempting to access an integer code-stream parameter attribute field with the floating "
        "point access method!\n" +
        attribute_name_line(a));
  cell c;
  if (!get_cell(a, record_idx, field_idx, allow_inherit, allow_extend, use_derived, c))
    return false;
  value = c.fval;
  return true;
}
#undef J2K_GET_PREAMBLE

// Extends an attribute to `new_records` records. Growing past capacity is allowed only for
// MULTI_RECORD attributes, and the new capacity is new_records plus the old capacity: capacity 4
// and 5 records give 9.
void j2k_params::grow_records(int attr, int new_records) {
  attribute_state& st = state(attr);
  const j2k_attribute_def& def = (*vocabulary_)[attr];
  const size_t nf = def.fields.size();
  // The cell array is allocated at the current capacity on first use.
  if (st.values.empty()) st.values.resize(static_cast<size_t>(st.capacity) * nf);
  // A count at or below the current one leaves everything as it is.
  if (new_records <= st.num_records) return;
  if (new_records > st.capacity) {
    if (!(def.flags & MULTI_RECORD))
      jd_raise_error("Attempting to write multiple records to a code-stream attribute, " +
                     quoted(def.name) + ", which can accept only single attributes!");
    const int new_capacity = new_records + st.capacity;
    std::vector<cell> grown(static_cast<size_t>(new_capacity) * nf);
    const size_t old_cells = static_cast<size_t>(st.num_records) * nf;
    for (size_t i = 0; i < old_cells; ++i) grown[i] = st.values[i];
    if (st.num_records > 0) {
      for (size_t r = st.num_records; r < static_cast<size_t>(new_capacity); ++r)
        for (size_t f = 0; f < nf; ++f) {
          grown[r * nf + f] = st.values[(st.num_records - 1) * nf + f];
          // Added records carry the last record's values but count as unset until written.
          grown[r * nf + f].is_set = false;
        }
    }
    st.values = std::move(grown);
    st.capacity = new_capacity;
  }
  st.num_records = new_records;
}

// Raises the changed flag on this object and on the head of each chain it is in, so a check on any
// head shows a change below it.
void j2k_params::mark_changed() {
  changed_ = true;
  first_inst_->changed_ = true;
  first_comp_->changed_ = true;
  first_tile_->changed_ = true;
  first_cluster_->changed_ = true;
}

void j2k_params::store_cell(int attr, int record_idx, int field_idx, cell value,
                            const char* kind) {
  const j2k_attribute_def& def = (*vocabulary_)[attr];
  // Record indices run from 0 to kMaxAttributeRecords - 1.
  if (record_idx < 0 || record_idx >= kMaxAttributeRecords)
    jd_raise_error("Attempt to set a code-stream attribute, with an invalid record index!\n" +
                   attribute_name_line(attr) + "\nThe record index is " +
                   std::to_string(record_idx) + ".");
  attribute_state& st = state(attr);
  const bool grew = record_idx >= st.num_records;
  grow_records(attr, record_idx + 1);
  cell& c = st.values[static_cast<size_t>(record_idx) * def.fields.size() + field_idx];
  // Float fields compare by fval, all others by ival.
  const bool differs = (kind[0] == 'F') ? (c.fval != value.fval) : (c.ival != value.ival);
  // A fresh cell, a different value or a new record marks the object changed; this is skipped when
  // changed_ is already set.
  if ((!c.is_set || differs || grew) && !changed_) mark_changed();
  c.ival = value.ival;
  c.is_set = true;
  empty_ = false;
  // Values written while a marker segment is being read count as parsed, which spares them from
  // delete_unparsed_attribute and clears any derived mark.
  if (reading_marker_) {
    st.parsed = true;
    st.derived = false;
  }
}

// Shared checks of the three set overloads; ALL_COMPONENTS attributes may be set only on comp -1
// objects.
#define J2K_SET_PREAMBLE                                                                        \
  int a = find_attribute(name);                                                                 \
  if (a < 0)                                                                                    \
    jd_raise_error("Attempt to set a code-stream attribute using the invalid name, " +         \
                   quoted(name) + "!");                                                         \
  if (((*vocabulary_)[a].flags & ALL_COMPONENTS) && comp_idx_ != -1)                           \
    jd_raise_error(                                                                             \
        "Attempt to set a non-tile-specific code-stream attribute in a specific component!\n" + \
        attribute_name_line(a));                                                                \
  if (field_idx < 0 || field_idx >= static_cast<int>((*vocabulary_)[a].fields.size()))          \
    jd_raise_error("Attempt to set a code-stream attribute, with an invalid field index!\n" +   \
                   attribute_name_line(a) + "\nThe field index is " +                          \
                   std::to_string(field_idx) + ".");                                            \
  const j2k_attribute_field& fld = field_of(a, field_idx)

void j2k_params::set(const char* name, int record_idx, int field_idx, int value) {
  J2K_SET_PREAMBLE;
  if (fld.type == 'F')
    jd_raise_error(
        "Attempting to set a floating point code-stream parameter attribute field with the "
        "integer access method!\n" +
        attribute_name_line(a));
  // A boolean given as an integer must be 0 or 1.
  if (fld.type == 'B' && value != 0 && value != 1)
    jd_raise_error(
        "Attempting to set a boolean code-stream parameter attribute field with an integer not "
        "equal to 0 or 1!\n" +
        attribute_name_line(a));
  // An enumerated field accepts only a value equal to one of its translators.
  if (fld.type == '(') {
    bool found = false;
    for (const auto& t : fld.translators)
      if (t.value == value) {
        found = true;
        break;
      }
    if (!found)
      jd_raise_error(
          "Attempting to set a code-stream attribute field using an integer value which does not "
          "match any of the defined translation values for the field!\n" +
          attribute_name_line(a));
  }
  if (fld.type == '[') {
    // A flag field's value must be the union of the translators whose bits it fully contains. With
    // translators 1, 2 and 4, value 5 gives acc 5 and passes, while 8 gives acc 0 and fails. 0
    // always passes.
    int acc = 0;
    for (const auto& t : fld.translators)
      if ((t.value & value) == t.value) acc |= t.value;
    if (acc != value)
      jd_raise_error(
          "Attempting to set a code-stream attribute field using an integer value which is "
          "incompatible with the flags defined for the field!\n" +
          attribute_name_line(a));
  }
  cell c;
  c.ival = value;
  store_cell(a, record_idx, field_idx, c, "I");
}

void j2k_params::set(const char* name, int record_idx, int field_idx, bool value) {
  J2K_SET_PREAMBLE;
  if (fld.type != 'B')
    jd_raise_error(
        "Attempting to set a non-boolean code-stream parameter attribute field with the boolean "
        "access method!\n" +
        attribute_name_line(a));
  cell c;
  c.ival = value ? 1 : 0;
  store_cell(a, record_idx, field_idx, c, "B");
}

void j2k_params::set(const char* name, int record_idx, int field_idx, float value) {
  J2K_SET_PREAMBLE;
  if (fld.type != 'F')
    jd_raise_error(
        "Attempting to set an integer code-stream parameter attribute field with the floating "
        "point access method!\n" +
        attribute_name_line(a));
  cell c;
  c.fval = value;
  store_cell(a, record_idx, field_idx, c, "F");
}
#undef J2K_SET_PREAMBLE

// Marks the attribute derived. get_cell then ignores its records unless use_derived is set, and
// text output may skip them; a later value read from a marker segment clears the mark.
void j2k_params::set_derived(const char* name) {
  int a = find_attribute(name);
  if (a < 0)
    jd_raise_error("Invalid attribute name, " + quoted(name) +
                   ", supplied to the `j2k_params::set_derived' function.");
  state(a).derived = true;
}

// False when the value is unset as well as when it differs; the lookup uses get's default flags.
bool j2k_params::compare(const char* name, int record_idx, int field_idx, int value) {
  int v = 0;
  return get(name, record_idx, field_idx, v) && v == value;
}

bool j2k_params::compare(const char* name, int record_idx, int field_idx, bool value) {
  bool v = false;
  return get(name, record_idx, field_idx, v) && v == value;
}

bool j2k_params::compare(const char* name, int record_idx, int field_idx, float value) {
  float v = 0;
  return get(name, record_idx, field_idx, v) && v == value;
}

// Clears the attribute's records in this object and in what it heads: later instances, later
// component slots when it heads a tile slot, and later tile slots when it heads a cluster. Objects
// whose records came from a marker segment are spared. Other clusters are never touched. Storage
// and capacity are kept; only is_set and the record count are reset.
void j2k_params::delete_unparsed_attribute(const char* name) {
  int a = find_attribute(name);
  if (a < 0)
    jd_raise_error(
        "Attempting to delete a non-existent attribute with "
        "\"j2k_params::delete_unparsed_attribute\".");
  auto clear = [a](j2k_params* p) {
    if (!p->states_) return;
    attribute_state& st = p->states_[a];
    if (st.parsed || st.num_records == 0) return;
    // Each object is marked changed before its records are cleared.
    if (!p->changed_) p->mark_changed();
    for (auto& c : st.values) c.is_set = false;
    st.num_records = 0;
  };
  auto clear_slot = [&](j2k_params* head) {
    for (j2k_params* i = head; i; i = i->next_inst_) clear(i);
  };
  clear(this);
  for (j2k_params* i = next_inst_; first_inst_ == this && i; i = i->next_inst_) clear(i);
  if (first_comp_ == this)
    for (j2k_params* c = next_comp_; c; c = c->next_comp_) clear_slot(c);
  if (first_tile_ == this)
    for (j2k_params* t = next_tile_; t; t = t->next_tile_)
      for (j2k_params* c = t; c; c = c->next_comp_) clear_slot(c);
}

// Copies every set cell of an attribute from `src`, looking the name up in each object's own
// vocabulary. It does nothing when either lacks the name or `src` has no values. Writing goes
// through store_cell, so record limits and change marking apply, and cells unset in `src` are left
// as they are here.
void j2k_params::copy_own_attribute(j2k_params* src, const char* name) {
  int a = src->find_attribute(name);
  int b = find_attribute(name);
  if (a < 0 || b < 0 || !src->states_) return;
  const attribute_state& st = src->states_[a];
  const size_t nf = (*vocabulary_)[b].fields.size();
  for (int r = 0; r < st.num_records; ++r)
    for (size_t f = 0; f < nf; ++f) {
      const cell& c = st.values[r * nf + f];
      if (!c.is_set) continue;
      store_cell(b, r, static_cast<int>(f), c, (*vocabulary_)[b].fields[f].type == 'F' ? "F" : "I");
    }
}

// ---------------------------------------------------------------------------
// Marker segments and finalisation over the tree

namespace {

// Holds the flag true for the length of one scope and resets it on any exit, including an
// exception.
struct reading_scope {
  explicit reading_scope(bool& flag) : flag_(flag) { flag_ = true; }
  ~reading_scope() { flag_ = false; }
  bool& flag_;
};

}  // namespace

// Offers a marker segment to the objects of one tile slot: cluster by cluster in chain order,
// component slots in ascending order, instances in chain order. Objects that have already taken a
// segment are skipped. The first to accept is marked parsed and non-empty, and the search ends;
// false means no object took it.
bool j2k_params::translate_marker_segment(std::uint16_t code, int num_bytes,
                                          const std::uint8_t* bytes, int tile_idx,
                                          int tpart_idx) {
  for (j2k_params* cl = first_cluster_; cl; cl = cl->next_cluster_) {
    j2k_params* t = find_tile_slot(cl, tile_idx);
    if (!t) continue;
    for (j2k_params* c = t; c; c = c->next_comp_)
      for (j2k_params* i = c; i; i = i->next_inst_) {
        if (i->marked_parsed_) continue;
        bool taken;
        {
          reading_scope scope(i->reading_marker_);
          taken = i->read_marker_segment(code, num_bytes, bytes, tpart_idx);
        }
        if (!taken) continue;
        i->marked_parsed_ = true;
        if (i->allow_insts_) i->new_instance();
        i->empty_ = false;
        return true;
      }
  }
  return false;
}

// Calls finalize on every object in each cluster's slot for exactly this tile index; clusters
// without such a slot are skipped.
void j2k_params::finalize_all(int tile_idx) {
  for (j2k_params* cl = first_cluster_; cl; cl = cl->next_cluster_) {
    j2k_params* t = find_tile_slot(cl, tile_idx);
    if (!t) continue;
    for (j2k_params* c = t; c; c = c->next_comp_)
      for (j2k_params* i = c; i; i = i->next_inst_) i->finalize();
  }
}

// ---------------------------------------------------------------------------
// Text form

void j2k_params::textualize_value(std::string& out, int attr, const cell& c, int field_idx,
                                  bool hex) {
  const j2k_attribute_field& f = field_of(attr, field_idx);
  char buf[64];
  // '(' fields print the matching translator's name, or the number when none matches. '[' fields
  // print the names of every nonzero flag fully present, comma separated, or "0" when none is
  // present: translators a=1 and b=2 with value 3 give "a,b".
  switch (f.type) {
    case 'I':
      std::snprintf(buf, sizeof buf, hex ? "%x" : "%d", c.ival);
      out += buf;
      break;
    case 'B':
      out += c.ival ? "yes" : "no";
      break;
    case 'F':
      std::snprintf(buf, sizeof buf, "%f", static_cast<double>(c.fval));
      out += buf;
      break;
    case '(': {
      for (const auto& t : f.translators)
        if (t.value == c.ival) {
          out += t.name;
          return;
        }
      std::snprintf(buf, sizeof buf, "%d", c.ival);
      out += buf;
      break;
    }
    case '[': {
      bool any = false;
      for (const auto& t : f.translators)
        if (t.value != 0 && (t.value & c.ival) == t.value) {
          if (any) out += ",";
          out += t.name;
          any = true;
        }
      if (!any) out += "0";
      break;
    }
  }
}

// Writes one line per attribute that has records: the name, a :T<tile>C<comp> tag for non-main
// objects, '=' and the records joined by commas. A record is braced when it has more than one
// field, so one two-field record of tile 2, component 0 prints as name:T2C0={4,4}.
void j2k_params::textualize_own_attributes(std::string& out, bool skip_derived, bool hex) {
  if (!states_) return;
  for (size_t a = 0; a < vocabulary_->size(); ++a) {
    const attribute_state& st = states_[a];
    if (st.num_records == 0 || (skip_derived && st.derived)) continue;
    const j2k_attribute_def& def = (*vocabulary_)[a];
    const size_t nf = def.fields.size();
    std::string line = def.name;
    if (tile_idx_ >= 0 || comp_idx_ >= 0) {
      line += ":";
      if (tile_idx_ >= 0) line += "T" + std::to_string(tile_idx_);
      if (comp_idx_ >= 0) line += "C" + std::to_string(comp_idx_);
    }
    line += "=";
    for (int r = 0; r < st.num_records; ++r) {
      if (r > 0) line += ",";
      if (nf > 1) line += "{";
      for (size_t f = 0; f < nf; ++f) {
        const cell& c = st.values[r * nf + f];
        // Every field of every record must be set; a gap raises an error instead of printing.
        if (!c.is_set)
          jd_raise_error(
              "Attempting to textualize a code-stream parameter attribute, which has only "
              "partially been set!\nError occurred in attribute " +
              quoted(def.name) + "  in field " + std::to_string(f) + " of record " +
              std::to_string(r) + ".");
        if (f > 0) line += ",";
        textualize_value(line, static_cast<int>(a), c, static_cast<int>(f), hex);
      }
      if (nf > 1) line += "}";
    }
    out += line;
    out += "\n";
  }
}

void j2k_params::textualize_attributes(jd_message_sink& out, int min_tile, int max_tile,
                                       bool skip_derived) {
  std::string text;
  // The sink's hex mode decides how integer fields are printed.
  textualize_attributes(text, min_tile, max_tile, skip_derived, out.hex_mode());
  out.put_text(text.c_str());
}

// Writes this object and everything it heads. Only tiles from min_tile to max_tile are kept, and
// main-header objects (negative tile index) always pass. As the root it covers every cluster, each
// in ascending tile and component order.
void j2k_params::textualize_attributes(std::string& out, int min_tile, int max_tile,
                                       bool skip_derived, bool hex) {
  auto tile_wanted = [&](const j2k_params* p) {
    return p->tile_idx_ < 0 || (p->tile_idx_ >= min_tile && p->tile_idx_ <= max_tile);
  };
  auto slot = [&](j2k_params* head) {
    for (j2k_params* i = head; i; i = i->next_inst_) i->textualize_own_attributes(out, skip_derived, hex);
  };
  auto tile_slot = [&](j2k_params* head) {
    if (!tile_wanted(head)) return;
    for (j2k_params* c = head; c; c = c->next_comp_) slot(c);
  };
  // The tile filter also covers this object's own slot: its instances and component slots are
  // skipped along with it.
  if (tile_wanted(this)) {
    textualize_own_attributes(out, skip_derived, hex);
    if (first_inst_ == this)
      for (j2k_params* i = next_inst_; i; i = i->next_inst_)
        i->textualize_own_attributes(out, skip_derived, hex);
    if (first_comp_ == this)
      for (j2k_params* c = next_comp_; c; c = c->next_comp_) slot(c);
  }
  if (first_tile_ == this)
    for (j2k_params* t = next_tile_; t; t = t->next_tile_) tile_slot(t);
  if (first_cluster_ == this)
    for (j2k_params* cl = next_cluster_; cl; cl = cl->next_cluster_)
      for (j2k_params* t = cl; t; t = t->next_tile_) tile_slot(t);
}

}  // namespace kv
