#pragma once
// Internet Explorer's per-connection settings blob, as the tuner writes it: built fresh,
// never edited.
#include <cstdint>
#include <string>

namespace kv {

// The bypass list given to the browsers (three hosts of the outside anti-virus service).
inline constexpr const char* kProxyBypassList =
    "update.antivirus.example.invalid; download.antivirus.example.invalid; support.antivirus.example.invalid";

// "http=127.0.0.1:<port>", or with FTP "ftp=127.0.0.1:<port>;http=127.0.0.1:<port>".
std::string ProxyServerText(uint16_t port, bool ftp);
// The bypass list followed by ";<local>".
std::string ProxyBypassText();

// DWORD 60, DWORD 0, DWORD 3 (direct and proxy), DWORD L and the proxy text, DWORD B and
// the bypass text, then zeros up to 77 + B bytes.
std::string BuildConnectionsBlob(uint16_t port, bool ftp);
// A direct-only entry: zeros of the given size (at least 12), bytes 0, 4 and 8 being
// 60, 1 and 1.
std::string BuildDirectBlob(size_t size);

}  // namespace kv
