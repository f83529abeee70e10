// Parameter attributes: typed access, validation, inheritance, the object tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_param_tree.h"
#include "ParamsTestSupport.h"

namespace kv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using j2ktest::ErrorText;
using j2ktest::MakeTree;
using j2ktest::Obj;

// A tile-component read falls back to the tile-wide object, then to the main-header component,
// then to the main header. Only that chain counts, so another tile's or component's value is never
// used. The third case shows the order: the tile value 2 beats the main-header component value 4.
TEST(J2kParams, TileOverridesComponentAndMainHeader) {
  struct Setting {
    int tile, comp, value;
  };
  struct Case {
    const char* name;
    std::vector<Setting> settings;
    int query_tile, query_comp;
    bool found;
    int expected;
  };
  const Case cases[] = {
      {"main only", {{-1, -1, 5}}, 1, 1, true, 5},
      {"main component", {{-1, -1, 5}, {-1, 1, 4}}, 1, 1, true, 4},
      {"tile over main component", {{-1, -1, 5}, {-1, 1, 4}, {1, -1, 2}}, 1, 1, true, 2},
      {"tile-component itself", {{-1, -1, 5}, {1, -1, 2}, {1, 1, 3}}, 1, 1, true, 3},
      {"other tile does not count", {{-1, -1, 5}, {0, -1, 1}}, 1, 1, true, 5},
      {"other component does not count", {{-1, 0, 7}}, 1, 1, false, 0},
      {"tile-wide object", {{-1, -1, 5}, {1, 1, 3}}, 1, -1, true, 5},
      {"nothing anywhere", {}, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = MakeTree(2, 2);
    for (const Setting& s : c.settings) Obj(root, "COD", s.tile, s.comp)->set("Clevels", 0, 0, s.value);
    int v = -1;
    // Case "tile-wide object" shows that a tile-wide object does not look at its own components:
    // it gets 5 from the main header, not 3.
    EXPECT_EQ(Obj(root, "COD", c.query_tile, c.query_comp)->get("Clevels", 0, 0, v), c.found);
    if (c.found) {
      EXPECT_EQ(v, c.expected);
    }
  }
}

TEST(J2kParams, RecordsPresentButNotTheWantedOneAreNotInherited) {
  auto root = MakeTree(1, 1);
  j2k_params* main_qcd = Obj(root, "QCD", -1, -1);
  j2k_params* tile_qcd = Obj(root, "QCD", 0, -1);
  for (int b = 0; b < 4; ++b) main_qcd->set("Qabs_steps", b, 0, 0.5f);
  tile_qcd->set("Qabs_steps", 0, 0, 0.25f);
  float v = 0;
  // Once an object holds any record of an attribute, it alone answers: record 2 is missing here,
  // and the main header's record 2 is not used.
  EXPECT_FALSE(tile_qcd->get("Qabs_steps", 2, 0, v));  // no inheritance, no extrapolation
  EXPECT_TRUE(tile_qcd->get("Qabs_steps", 0, 0, v));
  EXPECT_EQ(v, 0.25f);

  // Cprecincts can extrapolate: the last own record answers when allowed.
  j2k_params* main_cod = Obj(root, "COD", -1, -1);
  j2k_params* tile_cod = Obj(root, "COD", 0, -1);
  for (int r = 0; r < 3; ++r) main_cod->set("Cprecincts", r, 0, 1024);
  tile_cod->set("Cprecincts", 0, 0, 64);
  int iv = 0;
  // The sixth argument allows extrapolation: without it record 2 is not found, and with it the
  // tile's last own record, 64, answers.
  EXPECT_FALSE(tile_cod->get("Cprecincts", 2, 0, iv, true, false));
  EXPECT_TRUE(tile_cod->get("Cprecincts", 2, 0, iv, true, true));
  EXPECT_EQ(iv, 64);
}

TEST(J2kParams, DerivedValuesGiveWayWhenAskedTo) {
  auto root = MakeTree(1, 1);
  j2k_params* main_cod = Obj(root, "COD", -1, -1);
  j2k_params* tile_cod = Obj(root, "COD", 0, -1);
  main_cod->set("Clevels", 0, 0, 4);
  tile_cod->set_derived("Clevels");
  tile_cod->set("Clevels", 0, 0, 2);
  int v = 0;
  ASSERT_TRUE(tile_cod->get("Clevels", 0, 0, v));
  EXPECT_EQ(v, 2);
  // With the seventh argument false, the derived tile value is passed over and the main-header
  // value 4 is returned instead.
  ASSERT_TRUE(tile_cod->get("Clevels", 0, 0, v, true, true, false));
  EXPECT_EQ(v, 4);
}

TEST(J2kParams, SettersValidateNamesFieldsTypesAndValues) {
  struct Case {
    const char* name;
    std::function<void(j2k_params*)> act;  // acts on the tile-component COD object (0, 0)
    const char* error;                     // null: accepted
  };
  // Cmodes accepts any combination of its defined flags, up to 63 here; 64 and 131 each set a bit
  // outside them. Ckernels and Corder take only their listed translation values, and Creversible
  // takes only 0 or 1 as an integer.
  const Case cases[] = {
      {"Cmodes 3", [](j2k_params* p) { p->set("Cmodes", 0, 0, 3); }, nullptr},
      {"Cmodes 63", [](j2k_params* p) { p->set("Cmodes", 0, 0, 63); }, nullptr},
      {"Cmodes 64", [](j2k_params* p) { p->set("Cmodes", 0, 0, 64); },
       "incompatible with the flags defined for the field"},
      {"Cmodes 3|128", [](j2k_params* p) { p->set("Cmodes", 0, 0, 131); },
       "incompatible with the flags defined for the field"},
      {"Ckernels 1", [](j2k_params* p) { p->set("Ckernels", 0, 0, 1); }, nullptr},
      {"Ckernels 2", [](j2k_params* p) { p->set("Ckernels", 0, 0, 2); },
       "does not match any of the defined translation values"},
      {"Creversible 2", [](j2k_params* p) { p->set("Creversible", 0, 0, 2); },
       "with an integer not equal to 0 or 1"},
      {"Creversible bool", [](j2k_params* p) { p->set("Creversible", 0, 0, true); }, nullptr},
      {"Clevels bool", [](j2k_params* p) { p->set("Clevels", 0, 0, true); },
       "non-boolean code-stream parameter attribute field with the boolean access method"},
      {"Clevels float", [](j2k_params* p) { p->set("Clevels", 0, 0, 1.0f); },
       "integer code-stream parameter attribute field with the floating point access method"},
      {"Cweight int", [](j2k_params* p) { p->set("Cweight", 0, 0, 1); },
       "floating point code-stream parameter attribute field with the integer access method"},
      {"bad name", [](j2k_params* p) { p->set("Cbogus", 0, 0, 1); },
       "Attempt to set a code-stream attribute using the invalid name, \"Cbogus\"!"},
      {"bad field", [](j2k_params* p) { p->set("Cblk", 0, 2, 64); },
       "with an invalid field index!\nThe attribute name is \"Cblk\".\nThe field index is 2."},
      {"all-components attribute", [](j2k_params* p) { p->set("Clayers", 0, 0, 3); },
       "Attempt to set a non-tile-specific code-stream attribute in a specific component!\n"
       "The attribute name is \"Clayers\"."},
      {"second record of a single-record attribute",
       [](j2k_params* p) { p->set("Clevels", 1, 0, 3); },
       "Attempting to write multiple records to a code-stream attribute, \"Clevels\", which can "
       "accept only single attributes!"},
      {"get bad name",
       [](j2k_params* p) {
         int v;
         p->get("Cbogus", 0, 0, v);
       },
       "Attempt to access a code-stream attribute using the invalid name, \"Cbogus\"!"},
      {"get float with int",
       [](j2k_params* p) {
         int v;
         p->get("Cweight", 0, 0, v);
       },
       "Attempting to access a floating point code-stream attribute field with the integer access"},
      {"get int as bool",
       [](j2k_params* p) {
         bool v;
         p->get("Clevels", 0, 0, v);
       },
       "Attempting to access a non-boolean code-stream attribute field with the boolean access"},
      {"get int as float",
       [](j2k_params* p) {
         float v;
         p->get("Clevels", 0, 0, v);
       },
       "Attempting to access an integer code-stream parameter attribute field with the floating"},
      {"set_derived bad name", [](j2k_params* p) { p->set_derived("Cbogus"); },
       "Invalid attribute name, \"Cbogus\", supplied to the `j2k_params::set_derived' function."},
      {"delete bad name", [](j2k_params* p) { p->delete_unparsed_attribute("Cbogus"); },
       "Attempting to delete a non-existent attribute with "
       "\"j2k_params::delete_unparsed_attribute\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so a value set in one case cannot affect the next.
    auto root = MakeTree(2, 1);
    j2k_params* p = Obj(root, "COD", 0, 0);
    // An empty error text means the action was accepted.
    const std::string err = ErrorText([&] { c.act(p); });
    if (c.error)
      EXPECT_THAT(err, HasSubstr(c.error));
    else
      EXPECT_EQ(err, "");
  }
  // The tile-wide object takes the order values 0..4 only.
  auto root = MakeTree(1, 1);
  EXPECT_EQ(ErrorText([&] { Obj(root, "COD", 0, -1)->set("Corder", 0, 0, 4); }), "");
  EXPECT_THAT(ErrorText([&] { Obj(root, "COD", 0, -1)->set("Corder", 0, 0, 5); }),
              HasSubstr("does not match any of the defined translation values"));
}

TEST(J2kParams, NamesAreFoundByTheirText) {
  auto root = MakeTree(1, 0);
  std::string name = "Clevels";  // a different address from any literal
  // The name is built in a string, so finding it depends on comparing text and not on the
  // literal's pointer.
  Obj(root, "COD", -1, -1)->set(name.c_str(), 0, 0, 3);
  int v = 0;
  ASSERT_TRUE(Obj(root, "COD", -1, -1)->get(std::string("Clevels").c_str(), 0, 0, v));
  EXPECT_EQ(v, 3);
}

TEST(J2kParams, RecordGrowthCopiesTheLastRecordUnset) {
  auto root = MakeTree(1, 0);
  j2k_params* p = Obj(root, "COD", -1, -1);
  p->set("Cprecincts", 0, 0, 128);
  p->set("Cprecincts", 0, 1, 256);
  // Setting record 3 grows the attribute to 4 records. Records 1 and 2, and field 1 of record 3,
  // exist but stay unset, while record 0 keeps both of its fields.
  p->set("Cprecincts", 3, 0, 32);
  EXPECT_EQ(p->num_records("Cprecincts"), 4);
  int v = 0;
  EXPECT_FALSE(p->get("Cprecincts", 1, 0, v, false, false));
  EXPECT_FALSE(p->get("Cprecincts", 3, 1, v, false, false));
  ASSERT_TRUE(p->get("Cprecincts", 3, 0, v));
  EXPECT_EQ(v, 32);
  // A partially set record cannot be written out as text.
  std::string text;
  // Writing text stops at the first record with unset fields, which is record 1 here.
  EXPECT_THAT(ErrorText([&] { p->textualize_own_attributes(text, false); }),
              HasSubstr("which has only partially been set!\nError occurred in attribute "
                        "\"Cprecincts\"  in field 0 of record 1."));
}

// Setting a value marks the object and the heads of the lists it is in as changed, but not a
// sibling component in the same tile.
TEST(J2kParams, ChangedAndEmptyMarks) {
  auto root = MakeTree(2, 1);
  j2k_params* p = Obj(root, "COD", 0, 1);
  EXPECT_TRUE(p->is_empty());
  EXPECT_FALSE(p->is_changed());
  p->set("Clevels", 0, 0, 3);
  EXPECT_FALSE(p->is_empty());
  EXPECT_TRUE(p->is_changed());
  EXPECT_TRUE(Obj(root, "COD", 0, -1)->is_changed());   // component-list head
  EXPECT_TRUE(Obj(root, "COD", -1, -1)->is_changed());  // tile-list head
  EXPECT_TRUE(root->is_changed());                      // first cluster
  EXPECT_FALSE(Obj(root, "COD", 0, 0)->is_changed());
}

// Deleting from the main object also clears the values set by hand in other tiles, as in tile 1.
// The record that came from parsing a COD segment, in tile 0, is kept.
TEST(J2kParams, DeleteUnparsedKeepsParsedRecords) {
  auto root = MakeTree(1, 2);
  // Parsed in tile 0 through a COD segment, set by hand in tile 1.
  const std::uint8_t cod[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x04, 0x04, 0x00, 0x01};
  ASSERT_TRUE(root->translate_marker_segment(kMarkerCOD, sizeof cod, cod, 0, 0));
  Obj(root, "COD", 1, -1)->set("Clevels", 0, 0, 2);
  Obj(root, "COD", -1, -1)->set("Clevels", 0, 0, 5);
  Obj(root, "COD", -1, -1)->delete_unparsed_attribute("Clevels");
  EXPECT_EQ(Obj(root, "COD", -1, -1)->num_records("Clevels"), 0);
  EXPECT_EQ(Obj(root, "COD", 1, -1)->num_records("Clevels"), 0);
  EXPECT_EQ(Obj(root, "COD", 0, -1)->num_records("Clevels"), 1);
}

TEST(J2kParams, SecondPocOfATileLandsInANewInstance) {
  auto root = MakeTree(3, 2);
  const std::uint8_t poc1[] = {0, 0, 0x00, 0x02, 3, 3, 1};
  const std::uint8_t poc2[] = {0, 1, 0x00, 0x05, 2, 2, 4, 1, 0, 0x00, 0x05, 3, 0, 2};
  // A tile's first POC goes into instance 0. The next one, from tile-part 1, gets a new instance 1
  // instead of adding to instance 0.
  ASSERT_TRUE(root->translate_marker_segment(kMarkerPOC, sizeof poc1, poc1, 1, 0));
  ASSERT_TRUE(root->translate_marker_segment(kMarkerPOC, sizeof poc2, poc2, 1, 1));
  j2k_params* first = Obj(root, "POC", 1, -1, 0);
  j2k_params* second = Obj(root, "POC", 1, -1, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get_instance(), 1);
  EXPECT_EQ(first->num_records("Porder"), 1);
  EXPECT_EQ(second->num_records("Porder"), 2);
  int v = 0;
  ASSERT_TRUE(second->get("Porder", 1, 4, v));
  EXPECT_EQ(v, 256);  // a one-byte component end of 0
  ASSERT_TRUE(second->get("Porder", 1, 5, v));
  EXPECT_EQ(v, 2);
  // Instances do not inherit from the main header.
  int w = 0;
  EXPECT_FALSE(Obj(root, "POC", 1, -1, 2)->get("Porder", 0, 0, w));
  // The main header holds one POC only: a second one is declined.
  ASSERT_TRUE(root->translate_marker_segment(kMarkerPOC, sizeof poc1, poc1, -1, 0));
  EXPECT_FALSE(root->translate_marker_segment(kMarkerPOC, sizeof poc1, poc1, -1, 0));
}

// Objects linked in any order end up sorted by tile and component. Lookups of pairs never added
// give null.
TEST(J2kParams, TreeKeepsTilesAndComponentsInOrder) {
  auto root = std::make_unique<siz_params>();
  // Linked out of order; comp -1 after its components, tile 0 after tile 2.
  auto add = [&](int t, int c) {
    auto* p = new cod_params();
    p->link(root.get(), t, c);
  };
  add(2, 1);
  add(2, -1);
  add(0, 0);
  add(-1, -1);
  add(2, 0);
  for (int t : {-1, 0, 2})
    for (int c : {-1, 0, 1}) {
      j2k_params* p = Obj(root, "COD", t, c);
      // Tile 2 has all three objects because each was added. Tile 0 has only component 0, so its
      // tile-wide object (0, -1) does not exist.
      const bool exists = (t == 2) || (t == 0 && c == 0) || (t == -1 && c == -1);
      EXPECT_EQ(p != nullptr, exists) << t << "," << c;
      if (p) {
        EXPECT_EQ(p->tile_idx(), t);
        EXPECT_EQ(p->comp_idx(), c);
      }
    }
  // Inheritance works through the re-headed lists.
  Obj(root, "COD", -1, -1)->set("Clevels", 0, 0, 4);
  Obj(root, "COD", 2, -1)->set("Cblk", 0, 0, 16);
  int v = 0;
  ASSERT_TRUE(Obj(root, "COD", 2, -1)->get("Clevels", 0, 0, v));
  EXPECT_EQ(v, 4);
  ASSERT_TRUE(Obj(root, "COD", 2, 1)->get("Cblk", 0, 0, v));
  EXPECT_EQ(v, 16);
  // The cluster head is the main-header object. In this tree, cluster index 1 is COD, and a null
  // name gives the root.
  EXPECT_EQ(root->access_cluster("COD")->tile_idx(), -1);
  EXPECT_EQ(root->access_cluster(1), root->access_cluster("COD"));
  EXPECT_EQ(root->access_cluster(nullptr), root.get());
}

// Text form: name=value for the main header, name:Tt for a tile, name:TtCc for a tile-component.
// Fields of a record go in braces. Enumerations show their names, so Corder 2 is RPCL. Flags show
// their names joined by commas, so Cmodes 5 (bits 0 and 2) is BYPASS,RESTART, and no flags show as
// 0. Booleans show as yes.
TEST(J2kParams, TextForm) {
  auto root = MakeTree(2, 2);
  Obj(root, "COD", -1, -1)->set("Corder", 0, 0, 2);
  Obj(root, "COD", -1, -1)->set("Cblk", 0, 0, 32);
  Obj(root, "COD", -1, -1)->set("Cblk", 0, 1, 64);
  Obj(root, "COD", 1, 0)->set("Cmodes", 0, 0, 5);
  Obj(root, "COD", 1, 1)->set("Cmodes", 0, 0, 0);
  Obj(root, "COD", 1, 1)->set("Creversible", 0, 0, true);
  Obj(root, "COD", 0, -1)->set("Cuse_sop", 0, 0, true);
  std::string all;
  // The tile range -1 to 1 covers the main header and both tiles.
  root->textualize_attributes(all, -1, 1);
  EXPECT_THAT(all, HasSubstr("Scomponents=2\n"));
  EXPECT_THAT(all, HasSubstr("Corder=RPCL\nCblk={32,64}\n"));
  EXPECT_THAT(all, HasSubstr("Cmodes:T1C0=BYPASS,RESTART\n"));
  EXPECT_THAT(all, HasSubstr("Creversible:T1C1=yes\nCmodes:T1C1=0\n"));
  EXPECT_THAT(all, HasSubstr("Cuse_sop:T0=yes\n"));
  std::string tile1_only;
  // A range of 1 to 1 leaves tile 0's values out.
  root->textualize_attributes(tile1_only, 1, 1);
  EXPECT_THAT(tile1_only, Not(HasSubstr("Cuse_sop:T0")));
  EXPECT_THAT(tile1_only, HasSubstr("Cmodes:T1C0"));
}

}  // namespace
}  // namespace kv
