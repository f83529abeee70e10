// The settings sheet that is built on its first showing: nothing the application asks
// before then builds it (the tray asks IsModal on every click), and once built every
// call reaches it.
#include "KvUi/shell/LazySettingsSheet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingSheet : public kv::ISettingsSheet {
 public:
  explicit RecordingSheet(std::vector<std::string>& calls) : calls_(calls) {}
  void Show(kv::SheetShow how) override { calls_.push_back("show " + std::to_string(static_cast<int>(how))); }
  void ShowFeaturePages() override { calls_.push_back("features"); }
  void DestroyWindow() override { calls_.push_back("destroy"); }
  bool IsModal() const override {
    calls_.push_back("modal");
    return true;
  }

 private:
  std::vector<std::string>& calls_;
};

TEST(LazySettingsSheet, BuiltOnceByItsFirstShowingOnly) {
  std::vector<std::string> calls;
  int built = 0;
  kv::LazySettingsSheet sheet([&] {
    ++built;
    return std::make_unique<RecordingSheet>(calls);
  });
  sheet.ShowFeaturePages();
  sheet.DestroyWindow();
  EXPECT_FALSE(sheet.IsModal());
  EXPECT_EQ(built, 0);
  EXPECT_EQ(sheet.built(), nullptr);

  sheet.Show(kv::SheetShow::kStatus);
  sheet.ShowFeaturePages();
  EXPECT_TRUE(sheet.IsModal());
  sheet.DestroyWindow();
  sheet.Show(kv::SheetShow::kAllPages);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"show 2", "features", "modal", "destroy", "show 1"}));
}

}  // namespace
