/*
 * Checks that GetBrand returns one record per process, and the fixed names, identifiers, version
 * numbers and install flag it holds. It also checks that its product id matches the one the
 * platform's folder helpers use.
 */
#include "common/Brand.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Paths.h"

namespace kv {
namespace {

TEST(Brand, IdentityRecord) {
  const Brand& b = GetBrand();
  EXPECT_EQ(&b, &GetBrand());  // one record per process
  EXPECT_STREQ(b.GetProductName(), "tolvenmarkgate Accelerator");
  EXPECT_STREQ(b.GetSetupName(), "tolvenmarkgate Accelerator Setup");
  EXPECT_STREQ(b.GetShortName(), "accelerator");
  EXPECT_STREQ(b.GetPartnerName(), "tolvenmarkgate");
  EXPECT_STREQ(b.GetProductId(), "tolvenmarkgate_accel");
  EXPECT_STREQ(b.GetDefaultProductId(), "tolvenmarkgate_accel");
  EXPECT_STREQ(b.GetProductId(), ProductId());  // the platform's folders use the same id
  EXPECT_STREQ(b.GetUiMessageName(), "KelvarionUiMagic");
  EXPECT_STREQ(b.GetHelperWindowName(), "Kelvarion helper class");
  EXPECT_STREQ(b.GetDefaultPage(), "");
  EXPECT_EQ(b.GetVersionMajor(), 3);
  EXPECT_EQ(b.GetVersionMinor(), 21);
  // The version text is the major and minor numbers above joined by a dot.
  EXPECT_EQ(b.GetVersionText(), "3.21");
  EXPECT_FALSE(b.ShowsDisabledInstall());
}

}  // namespace
}  // namespace kv
