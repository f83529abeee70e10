// The program's model port over the real settings model.
#include "KvUi/shell/ModelPorts.h"

#include <gtest/gtest.h>

#include <string>

#include "common/CUiRegistry.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kProductKey = std::string("SOFTWARE\\") + kv::ProductId();

uint32_t Dword(const char* name) {
  kv::CUiRegistry key(0);
  if (!key.Open(kProductKey, false)) return 99;
  try {
    return key.GetDword(name);
  } catch (const kv::CUiRegException&) {
    return 99;
  }
}

TEST(ModelPorts, FeatureSwitchesBringTheRecordToTheFeatures) {
  kvtest::KvRootScope root;
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, true));
    key.SetString("Status", "Ok");
    key.SetDword("EnableAcceleration", 1);
    key.SetDword("AdsRemoval", 0);
    key.SetDword("MaximumPrivacy", 0);
  }
  kv::CModel model;
  (void)model.LoadFromRegistry();
  kv::ModelPorts port(model);
  port.ApplyFeatureSwitches(false, true, true);
  EXPECT_EQ(Dword("EnableAcceleration"), 0u);
  EXPECT_EQ(Dword("AdsRemoval"), 1u);
  EXPECT_EQ(Dword("MaximumPrivacy"), 1u);
  EXPECT_TRUE(port.IsInstalled());
}

}  // namespace
