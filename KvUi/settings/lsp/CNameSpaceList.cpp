/*
 * Lists the namespace providers in two calls, a size query and then a fill into an 8-byte aligned
 * buffer, and reads a provider's library path from the catalog's registry entries, checking the
 * stored string first.
 */
#include "KvUi/settings/lsp/CNameSpaceList.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "KvUi/settings/lsp/CProtocolCatalog.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

constexpr size_t kMaxLibraryPathBytes = 2048;

}  // namespace

int CNameSpaceList::Enumerate() {
  Free();
  DWORD size = 0;
  errno = 0;
  // The call without a buffer is expected to fail with 10014 and give the needed size; success
  // returns 0 with an empty list.
  if (WSAEnumNameSpaceProvidersA(&size, nullptr) != SOCKET_ERROR) return 0;
  if (errno != 10014) return errno != 0 ? errno : 10014;
  try {
    // A size of 20 bytes gives 20/8+1 = 3 words (24 bytes); an exact 16 bytes also gets 3 words,
    // one of them spare.
    buffer_.assign(size / sizeof(uint64_t) + 1, 0);
  } catch (const std::bad_alloc&) {
    return kCatalogOutOfMemory;
  }
  // The fill call is told the whole rounded-up size, which is never less than the size it asked
  // for.
  size = static_cast<DWORD>(buffer_.size() * sizeof(uint64_t));
  int n = WSAEnumNameSpaceProvidersA(&size, reinterpret_cast<WSANAMESPACE_INFOA*>(buffer_.data()));
  if (n == SOCKET_ERROR) {
    int err = errno;
    Free();
    return err;
  }
  count_ = static_cast<size_t>(n);
  return 0;
}

void CNameSpaceList::Free() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  count_ = 0;
}

std::string CNameSpaceList::Identifier(size_t i) const {
  const char* text = Records()[i].lpszIdentifier;
  return text != nullptr ? std::string(text) : std::string();
}

std::string GetNameSpaceProviderPath(const GUID& providerId) {
  auto root = RegistryKey::Open(RegistryHive::LocalMachine, std::string(kvcatalog::kParametersKey) +
                                                                "\\NameSpace_Catalog5\\Catalog_Entries");
  if (!root.ok()) return "";
  auto names = root->SubKeyNames();
  if (!names.ok()) return "";
  for (const auto& name : *names) {
    auto entry = root->OpenSubKey(name);
    if (!entry.ok()) continue;
    auto id = entry->GetValue("ProviderID");
    if (!id.ok() || id->data.size() != sizeof(GUID) || std::memcmp(id->data.data(), &providerId, sizeof(GUID)) != 0) {
      continue;
    }
    auto path = entry->GetValue("LibraryPath");
    if (!path.ok() || (path->type != REG_SZ && path->type != REG_EXPAND_SZ)) return "";
    const std::string& data = path->data;
    // The value must end in its terminator; c_str() then stops at the first NUL, which drops any
    // further terminators.
    if (data.empty() || data.size() > kMaxLibraryPathBytes || data.back() != '\0') return "";
    return std::string(data.c_str());
  }
  return "";
}

int UninstallNameSpace(const GUID& providerId) { return WSCUnInstallNameSpace(&providerId); }

}  // namespace kv
