#include "Manager/UiMessagePost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/Brand.h"
#include "platform/Paths.h"
#include "platform/Result.h"

std::filesystem::path UiEndpointPath() { return kv::RuntimeFolder(false) / kv::GetBrand().GetHelperWindowName(); }

std::string FormatUiMessage(int code, int64_t value) {
  char buf[kMaxUiMessageBytes];
  std::snprintf(buf, sizeof buf, "%s %d %lld", kv::GetBrand().GetUiMessageName(), code,
                static_cast<long long>(value));
  return buf;
}

bool PostUiMessage(int code, int64_t value) {
  std::string path = UiEndpointPath().string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  std::string text = FormatUiMessage(code, value);
  ssize_t n = kv::RetryOnEintr([&] {
    return ::sendto(s, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
  ::close(s);
  return n == static_cast<ssize_t>(text.size());
}
