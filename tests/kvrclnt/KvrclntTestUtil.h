#pragma once
// Helpers of the client library's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/CUiRegistry.h"
#include "common/PControlStore.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace kvtest {

// "Suite.Case" of the running test, for SpawnSelf.
inline std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The role a child process was started for (KVTEST_ROLE), or empty.
inline std::string ChildRole() {
  const char* r = std::getenv("KVTEST_ROLE");
  return r ? r : "";
}

// The product key of HKEY_LOCAL_MACHINE, created.
inline void CreateProductKey() {
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId(), true));
}

inline kv::PControlSite Site(const char* host, int domain, int list) {
  kv::PControlSite s;
  s.Host = host;
  s.Domain = domain;
  s.PolicyType = list;
  return s;
}

// Writes a store through the user interface's writer, every record dirty.
inline void WriteStore(kv::PControlData data) {
  data.Dirty = 1;
  data.AllUsers.Dirty = 1;
  for (auto& u : data.Users) u.Dirty = 1;
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  ASSERT_TRUE(store.Save(data));
}

}  // namespace kvtest
