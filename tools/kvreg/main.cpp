// kvreg: reads and writes the product's registry store from the command line.
//
//   kvreg get    HIVE KEY [NAME]      one value, or every value of the key
//   kvreg set    HIVE KEY NAME sz|dword|binary VALUE
//   kvreg delete HIVE KEY [NAME]      one value, or the key with everything below it
//   kvreg list   HIVE KEY             subkeys, then values
//
// HIVE is HKLM or HKCU (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER); KEY is a path such as
// "SOFTWARE\tolvenmarkgate_accel\Av". A dword is decimal or 0x-hexadecimal, binary is
// hexadecimal bytes. Values print as "NAME  TYPE  DATA" ("(Default)" for the empty
// name). KV_ROOT moves the stores as it does for every program of the product.
//
// Exit codes: 0 done, 1 the key or value does not exist or the store refused (the
// reason is printed), 2 bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryKey.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fprintf(stderr,
               "usage: kvreg get HIVE KEY [NAME]\n"
               "       kvreg set HIVE KEY NAME sz|dword|binary VALUE\n"
               "       kvreg delete HIVE KEY [NAME]\n"
               "       kvreg list HIVE KEY\n"
               "HIVE is HKLM or HKCU\n");
  return kExitUsage;
}

bool ParseHive(std::string_view s, kv::RegistryHive& hive) {
  auto same = [&](const char* t) { return s.size() == std::strlen(t) && strncasecmp(s.data(), t, s.size()) == 0; };
  if (same("HKLM") || same("HKEY_LOCAL_MACHINE")) {
    hive = kv::RegistryHive::LocalMachine;
    return true;
  }
  if (same("HKCU") || same("HKEY_CURRENT_USER")) {
    hive = kv::RegistryHive::CurrentUser;
    return true;
  }
  return false;
}

// Missing key or value: 1 without more ado; anything else names the reason.
int Fail(const char* what, std::string_view target, std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "kvreg: %s: %.*s: no such key or value\n", what, static_cast<int>(target.size()),
                 target.data());
  } else {
    std::fprintf(stderr, "kvreg: %s: %.*s: %s\n", what, static_cast<int>(target.size()), target.data(),
                 ec.message().c_str());
  }
  return kExitFailed;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case kv::REG_SZ: return "REG_SZ";
    case kv::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case kv::REG_BINARY: return "REG_BINARY";
    case kv::REG_DWORD: return "REG_DWORD";
    case kv::REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_NONE";
  }
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Render(const kv::RegistryValue& v) {
  const std::string& d = v.data;
  switch (v.type) {
    case kv::REG_SZ:
    case kv::REG_EXPAND_SZ: return std::string(d.c_str());  // up to the first NUL
    case kv::REG_MULTI_SZ: {
      std::string out;
      size_t i = 0;
      while (i < d.size() && d[i] != '\0') {
        size_t end = d.find('\0', i);
        if (end == std::string::npos) end = d.size();
        if (!out.empty()) out += "\\0";
        out.append(d, i, end - i);
        i = end + 1;
      }
      return out;
    }
    case kv::REG_DWORD:
      if (d.size() == 4) {
        uint32_t x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(d[static_cast<size_t>(i)]);
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", x);
        return text;
      }
      return Hex(d);
    default: return Hex(d);
  }
}

void PrintValue(std::string_view name, const kv::RegistryValue& v) {
  std::string shown = name.empty() ? std::string("(Default)") : std::string(name);
  std::printf("    %s    %s    %s\n", shown.c_str(), TypeName(v.type), Render(v).c_str());
}

bool ParseDword(const char* s, uint32_t& out) {
  if (*s == '\0' || *s == '-' || *s == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0' || x > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(x);
  return true;
}

bool ParseHex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

int Get(kv::RegistryHive hive, const std::string& path, const char* name) {
  auto key = kv::RegistryKey::Open(hive, path);
  if (!key) return Fail("get", path, key.error());
  if (name) {
    auto v = key->GetValue(name);
    if (!v) return Fail("get", name, v.error());
    // The name as it was first spelt.
    std::string shown = name;
    if (auto names = key->ValueNames()) {
      for (const std::string& n : *names) {
        if (strcasecmp(n.c_str(), name) == 0) shown = n;
      }
    }
    PrintValue(shown, *v);
    return kExitOk;
  }
  auto names = key->ValueNames();
  if (!names) return Fail("get", path, names.error());
  for (const std::string& n : *names) {
    auto v = key->GetValue(n);
    if (v) PrintValue(n, *v);
  }
  return kExitOk;
}

int List(kv::RegistryHive hive, const std::string& path) {
  auto key = kv::RegistryKey::Open(hive, path);
  if (!key) return Fail("list", path, key.error());
  auto subkeys = key->SubKeyNames();
  if (!subkeys) return Fail("list", path, subkeys.error());
  for (const std::string& s : *subkeys) std::printf("%s\\%s\n", key->Path().c_str(), s.c_str());
  return Get(hive, path, nullptr);
}

int Set(kv::RegistryHive hive, const std::string& path, const char* name, std::string_view type, const char* text) {
  uint32_t reg_type;
  std::string bytes;
  if (type == "sz") {
    reg_type = kv::REG_SZ;
    bytes.assign(text);
    bytes += '\0';
  } else if (type == "dword") {
    uint32_t x;
    if (!ParseDword(text, x)) {
      std::fprintf(stderr, "kvreg: set: '%s' is no 32-bit number\n", text);
      return kExitUsage;
    }
    reg_type = kv::REG_DWORD;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((x >> (8 * i)) & 0xFF);
  } else if (type == "binary") {
    if (!ParseHex(text, bytes)) {
      std::fprintf(stderr, "kvreg: set: '%s' is not hexadecimal bytes\n", text);
      return kExitUsage;
    }
    reg_type = kv::REG_BINARY;
  } else {
    return Usage();
  }
  auto key = kv::RegistryKey::Create(hive, path);
  if (!key) return Fail("set", path, key.error());
  if (auto ec = key->SetValue(name, reg_type, bytes)) return Fail("set", name, ec);
  return kExitOk;
}

int Delete(kv::RegistryHive hive, const std::string& path, const char* name) {
  if (name) {
    auto key = kv::RegistryKey::Open(hive, path);
    if (!key) return Fail("delete", path, key.error());
    if (auto ec = key->DeleteValue(name)) return Fail("delete", name, ec);
    return kExitOk;
  }
  if (auto ec = kv::RegistryKey::DeleteTree(hive, path)) return Fail("delete", path, ec);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string_view verb = argv[1];
  kv::RegistryHive hive;
  if (!ParseHive(argv[2], hive)) return Usage();
  const std::string path = argv[3];
  if (path.find_first_not_of('\\') == std::string::npos && verb != "get" && verb != "list") return Usage();
  if (verb == "get" && (argc == 4 || argc == 5)) return Get(hive, path, argc == 5 ? argv[4] : nullptr);
  if (verb == "list" && argc == 4) return List(hive, path);
  if (verb == "set" && argc == 7) return Set(hive, path, argv[4], argv[5], argv[6]);
  if (verb == "delete" && (argc == 4 || argc == 5)) return Delete(hive, path, argc == 5 ? argv[4] : nullptr);
  return Usage();
}
