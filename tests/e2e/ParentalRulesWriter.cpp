// kvtest-parental-rules: writes the machine's parental-control store with a record per
// user, each blocking the hosts named after it, as the administrator's settings page
// saves them ("Selected users", "all but the blocked sites"). For end-to-end tests,
// run as root on a machine hive that scripts/install-machine made.
//
//   kvtest-parental-rules USER=HOST[,HOST...] [USER=HOST...]
//
// Exit codes: 0 written, 1 the store could not be written, 2 bad arguments.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/PControlStore.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
  kv::PControlData data;
  data.Type = 1;
  data.Enabled = 1;
  data.SFEnabled = 1;
  data.Dirty = 1;
  data.AllUsers.Dirty = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
      std::fprintf(stderr, "usage: kvtest-parental-rules USER=HOST[,HOST...]...\n");
      return 2;
    }
    kv::PControlUser user = kv::NewPControlUser(std::string(arg.substr(0, eq)));
    user.Enforce = 1;
    user.PolicyType = 1;
    user.Dirty = 1;
    std::string_view hosts = arg.substr(eq + 1);
    while (!hosts.empty()) {
      const size_t comma = hosts.find(',');
      kv::PControlSite site;
      site.Host = std::string(hosts.substr(0, comma));
      site.Domain = 1;
      site.PolicyType = 1;
      site.Id = static_cast<int32_t>(user.Sites.size() + 1);
      user.Sites.push_back(site);
      hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    }
    user.Id = static_cast<int32_t>(data.Users.size() + 1);
    data.Users.push_back(user);
  }
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  if (!store.Save(data)) {
    std::fprintf(stderr, "kvtest-parental-rules: cannot write the store %s\n", store.RootPath().c_str());
    return 1;
  }
  return 0;
}
