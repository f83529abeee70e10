#pragma once
// Helpers of the parameter and code-stream tests.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_param_tree.h"

namespace j2ktest {

// A warning sink that turns every warning into an exception carrying its text,
// as the converter's sinks do; installed for the life of the object.
class ThrowingWarnings : public kv::jd_message_sink {
 public:
  struct warning : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  ThrowingWarnings() {
    previous_ = kv::installed_warning_sink();
    kv::install_warning_sink(this);
  }
  ~ThrowingWarnings() override { kv::install_warning_sink(previous_); }
  void put_text(const char* text) override { text_ += text; }
  void start_message() override { text_.clear(); }
  void flush(bool end_of_message) override {
    if (end_of_message) throw warning(text_);
  }

 private:
  kv::jd_message_sink* previous_;
  std::string text_;
};

// Counts warnings and lets decoding go on.
class CountingWarnings : public kv::jd_message_sink {
 public:
  CountingWarnings() {
    previous_ = kv::installed_warning_sink();
    kv::install_warning_sink(this);
  }
  ~CountingWarnings() override { kv::install_warning_sink(previous_); }
  void put_text(const char* text) override { text_ += text; }
  void flush(bool end_of_message) override {
    if (end_of_message) ++count_;
  }
  int count() const { return count_; }
  const std::string& text() const { return text_; }

 private:
  kv::jd_message_sink* previous_;
  std::string text_;
  int count_ = 0;
};

// The text of the error (or thrown warning) that `fn` raises; "" when none.
inline std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kv::jd_decode_failure& e) {
    return e.what();
  } catch (const ThrowingWarnings::warning& w) {
    return w.what();
  }
  return "";
}

// A SIZ root with the main-header objects and those of `tiles` tiles.
inline std::unique_ptr<kv::siz_params> MakeTree(int comps, int tiles) {
  auto root = std::make_unique<kv::siz_params>();
  root->set("Scomponents", 0, 0, comps);
  kv::jd_add_main_params(root.get(), comps);
  for (int t = 0; t < tiles; ++t) kv::jd_add_tile_params(root.get(), t, comps);
  return root;
}

inline kv::j2k_params* Obj(const std::unique_ptr<kv::siz_params>& root, const char* cluster,
                           int tile, int comp, int inst = 0) {
  kv::j2k_params* head = root->access_cluster(cluster);
  return head ? head->access_relation(tile, comp, inst) : nullptr;
}

}  // namespace j2ktest
